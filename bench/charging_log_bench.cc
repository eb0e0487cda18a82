// A year of the charging log: writes about ROWS changes (state changes,
// presses, spans in which the box could not be read) through ChargingLog,
// as the service would over a year, into a fresh file in DIR; then reports
// the file's size and the time of GET /history's query over the whole year
// and over one day, and of GET /sessions, each the median of RUNS runs.
//
//   charging-log-bench DIR [ROWS=100000] [RUNS=21]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/log.h"
#include "ladewartd/history/charging_log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ladewartd::ChargingLog;

double median_ms(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall time and this thread's CPU time of each run, in ms: on a busy
// machine the wall time counts the waits for a core, the CPU time does not.
struct Times {
  std::vector<double> wall;
  std::vector<double> cpu;
};

template <class F>
Times timed(int runs, F&& run) {
  Times times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    run();
    times.cpu.push_back(thread_cpu_ms() - cpu_start);
    times.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return times;
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: charging-log-bench DIR [ROWS] [RUNS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long rows = argc > 2 ? std::stol(argv[2]) : 100000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 21;
  const std::string file = dir + "/" + std::string(ChargingLog::kFileName);
  std::filesystem::remove(file);

  // The year ends now; the changes come as sessions: plugged in, started,
  // charging, switched to another mode, stopped, unplugged; every fortieth
  // step a span in which the box could not be read. Each step of the
  // session writes a state change and some a press too (7 rows per 5
  // steps), so the steps are spaced to fill the year with ROWS rows.
  const auto end = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto span = std::chrono::seconds(365 * 86400);
  const auto step = span * 7 / (rows * 5);
  std::atomic<std::int64_t> now{(end - span - std::chrono::days(3)).time_since_epoch().count()};
  auto at = [&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); };

  ChargingLog::Settings settings;
  settings.state_dir = dir;
  settings.clock = at;
  std::mt19937 rng(42);
  const char* modes[] = {"Eco", "Fast", "Solar"};
  const char* statuses[] = {"NotConnected", "Connected", "Charging", "Charging", "Connected"};
  long written = 0;
  const auto write_start = Clock::now();
  {
    ChargingLog log(settings);
    int phase = 0;
    int mode = 0;
    while (written < rows) {
      now += std::uniform_int_distribution<std::int64_t>(step.count() / 5,
                                                          step.count() * 9 / 5)(rng);
      if (written % 40 == 39) {
        ladewartd::StateSnapshot down;
        down.status = statuses[phase];
        down.modus = modes[mode];
        down.last_error = "page load error net::ERR_CONNECTION_TIMED_OUT";
        log.state_changed(down);
        now += 120;
        ++written;
      }
      if (phase == 1 || phase == 3) {
        ladewartd::PressRecord press;
        press.button = phase == 1 ? "start" : "stop";
        press.route = rng() % 3 == 0 ? ladewartd::Route::kMqtt : ladewartd::Route::kPage;
        press.went_through = rng() % 20 != 0;
        if (!press.went_through) press.error = "context deadline exceeded";
        press.at = at();
        log.pressed(press);
        ++written;
      }
      // Charging goes on in another mode: each step is a change.
      if (phase == 3) mode = (mode + 1) % 3;
      ladewartd::StateSnapshot read;
      read.status = statuses[phase];
      read.modus = modes[mode];
      read.read_at = at();
      log.state_changed(read);
      ++written;
      phase = (phase + 1) % 5;
      if (written % 2000 < 3 && !log.wait_written(60s)) {
        std::fprintf(stderr, "the writer did not keep up\n");
        return 1;
      }
    }
    if (!log.wait_written(60s) || log.dropped() != 0) {
      std::fprintf(stderr, "records dropped: %llu\n",
                   static_cast<unsigned long long>(log.dropped()));
      return 1;
    }
  }
  const double write_s = std::chrono::duration<double>(Clock::now() - write_start).count();

  ChargingLog log(settings);
  // The windows end where the generated year ended.
  const auto last = std::chrono::sys_seconds(std::chrono::seconds(now.load()));
  const ladewartd::HistoryRange year{last - span, last};
  const ladewartd::HistoryRange day{last - std::chrono::days(1), last};
  std::size_t year_entries = 0;
  bool truncated = false;
  std::size_t year_bytes = 0;
  std::string year_body;
  std::string day_body;
  // The time of the log's answer (the query and its JSON), as the API
  // sends it; the parsing below is only to count.
  auto year_times = timed(runs, [&] {
    auto body = log.history(year);
    if (!body) {
      std::fprintf(stderr, "%s\n", body.error().text().c_str());
      std::exit(1);
    }
    year_body = std::move(*body);
  });
  auto day_times = timed(runs, [&] {
    auto body = log.history(day);
    if (body) day_body = std::move(*body);
  });
  {
    auto json = nlohmann::json::parse(year_body);
    year_bytes = year_body.size();
    year_entries = json["entries"].size();
    truncated = json["truncated"];
  }
  const std::size_t day_entries = nlohmann::json::parse(day_body)["entries"].size();
  auto session_times = timed(runs, [&] { (void)log.sessions(20); });

  long counts[3] = {0, 0, 0};
  if (auto db = ladewartd::LogDatabase::open(file, ladewartd::LogDatabase::Access::kRead); db) {
    auto stmt = db->prepare(
        "SELECT (SELECT count(*) FROM state_changes), (SELECT count(*) FROM presses),"
        " (SELECT count(*) FROM unreachable)");
    if (stmt && sqlite3_step(stmt->get()) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) counts[i] = static_cast<long>(sqlite3_column_int64(stmt->get(), i));
    }
  }
  std::printf("records told: %ld through ChargingLog in %.1f s; rows: %ld state changes, %ld "
              "presses, %ld spans (%ld in all)\n",
              written, write_s, counts[0], counts[1], counts[2], counts[0] + counts[1] + counts[2]);
  std::printf("file: %.2f MiB (%ju bytes; WAL after close: %ju bytes)\n",
              static_cast<double>(size_of(file)) / (1024.0 * 1024.0), size_of(file),
              size_of(file + "-wal"));
  std::printf("GET /history, a year: median %.2f ms wall, %.2f ms CPU (%d runs; %zu entries, "
              "truncated %s, %zu bytes of JSON)\n",
              median_ms(year_times.wall), median_ms(year_times.cpu), runs, year_entries,
              truncated ? "yes" : "no", year_bytes);
  std::printf("GET /history, a day:  median %.2f ms wall, %.2f ms CPU (%d runs; %zu entries)\n",
              median_ms(day_times.wall), median_ms(day_times.cpu), runs, day_entries);
  std::printf("GET /sessions (20):   median %.2f ms wall, %.2f ms CPU (%d runs)\n",
              median_ms(session_times.wall), median_ms(session_times.cpu), runs);
  return 0;
}
