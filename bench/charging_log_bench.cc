// A year of the charging log: writes about ROWS changes (state changes,
// presses, spans in which the box could not be read) through ChargingLog,
// as the service would over a year, into a fresh file in DIR; then reports
// the file's size and the time of GET /history's query over the whole year
// and over one day, and of GET /sessions, each the median of RUNS runs.
// Then three figures of a busy household:
//   - another program (sqlite3) holds the file's write lock for 6 s while
//     the service tells the log a record every 100 ms: the records kept and
//     dropped, whether the log is still on, and whether a press after the
//     lock is written;
//   - a box that stays plugged in, LONG (300,000) changes in one session:
//     GET /sessions with limit=1;
//   - on that file, GET /history for one day while 8 clients ask for
//     GET /sessions (20) without pause.
//
//   charging-log-bench DIR [ROWS=100000] [RUNS=21] [LONG=300000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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

// A 6 s lock of another program, then a long session's queries.
int busy_household(const std::string& parent, long long_rows, int runs) {
  // The lock: a fresh log, as the service has it; sqlite3 on the command
  // line takes the write lock with BEGIN IMMEDIATE and keeps it 6 s. The
  // service goes on telling the log: a state change or a press every
  // 100 ms (a busy minute of a box's life, compressed).
  {
    const std::string dir = parent + "/lock";
    std::filesystem::create_directories(dir);
    ChargingLog::Settings settings;
    settings.state_dir = dir;
    ChargingLog log(settings);
    const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ladewartd::StateSnapshot first;
    first.status = "NotConnected";  // each record told below is a change
    first.modus = "Eco";
    first.read_at = t0;
    log.state_changed(first);
    log.wait_written(10s);
    sqlite3* shell = nullptr;
    sqlite3_open((dir + "/" + std::string(ChargingLog::kFileName)).c_str(), &shell);
    if (sqlite3_exec(shell, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "no lock: %s\n", sqlite3_errmsg(shell));
      return 1;
    }
    const auto lock_start = Clock::now();
    int told = 0;
    for (int i = 1; Clock::now() - lock_start < 6s; ++i) {
      ladewartd::PressRecord press;
      press.button = i % 2 ? "stop" : "start";
      press.route = ladewartd::Route::kMqtt;
      press.went_through = true;
      press.at = t0 + std::chrono::seconds(i);
      log.pressed(press);
      ladewartd::StateSnapshot read;
      read.status = i % 2 ? "Connected" : "Charging";
      read.modus = "Eco";
      read.read_at = t0 + std::chrono::seconds(i);
      log.state_changed(read);
      told += 2;
      // Pacing, not a wait for anything.
      std::this_thread::sleep_for(200ms);
    }
    sqlite3_exec(shell, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(shell);
    const bool written = log.wait_written(30s);
    ladewartd::PressRecord later;
    later.button = "start";
    later.route = ladewartd::Route::kPage;
    later.went_through = true;
    later.at = t0 + std::chrono::seconds(1000);
    log.pressed(later);
    log.wait_written(30s);
    // The records told during the lock have the times t0 + 1 s ... t0 + 999 s.
    const std::string from = std::to_string(t0.time_since_epoch().count() + 1);
    const std::string to = std::to_string(t0.time_since_epoch().count() + 999);
    long kept = 0;
    bool later_kept = false;
    if (auto db = ladewartd::LogDatabase::open(dir + "/" + std::string(ChargingLog::kFileName),
                                               ladewartd::LogDatabase::Access::kRead);
        db) {
      auto stmt =
          db->prepare("SELECT (SELECT count(*) FROM presses WHERE at BETWEEN " + from + " AND " +
                      to + ") + (SELECT count(*) FROM state_changes WHERE at BETWEEN " + from +
                      " AND " + to + "), (SELECT count(*) FROM presses WHERE at = " +
                      std::to_string(t0.time_since_epoch().count() + 1000) + ")");
      if (stmt && sqlite3_step(stmt->get()) == SQLITE_ROW) {
        kept = static_cast<long>(sqlite3_column_int64(stmt->get(), 0));
        later_kept = sqlite3_column_int64(stmt->get(), 1) == 1;
      }
    }
    std::printf(
        "a 6 s outside lock: %d records told during it; %ld kept, %llu dropped "
        "(all written once it went: %s); log up afterwards: %s; /history: %s; "
        "a press afterwards written: %s\n",
        told, kept, static_cast<unsigned long long>(log.dropped()), written ? "yes" : "no",
        log.on() ? "yes" : "no", log.history({t0, t0 + std::chrono::seconds(10)}) ? "200" : "503",
        later_kept ? "yes" : "no");
    std::fflush(stdout);
  }

  // A box that stays plugged in: one session of long_rows changes (the
  // status flips with the sun), a press every tenth, over a year.
  const std::string dir = parent + "/long";
  std::filesystem::create_directories(dir);
  const auto end = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::int64_t step = 365 * 86400 / long_rows;
  std::atomic<std::int64_t> now{(end - std::chrono::days(365)).time_since_epoch().count()};
  ChargingLog::Settings settings;
  settings.state_dir = dir;
  settings.clock = [&now] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
  };
  {
    ChargingLog log(settings);
    ladewartd::StateSnapshot plugged;
    plugged.status = "NotConnected";
    plugged.modus = "Solar";
    plugged.read_at = settings.clock();
    log.state_changed(plugged);
    for (long i = 0; i < long_rows; ++i) {
      now += step;
      if (i % 10 == 0) {
        ladewartd::PressRecord press;
        press.button = "solar";
        press.route = ladewartd::Route::kMqtt;
        press.went_through = true;
        press.at = settings.clock();
        log.pressed(press);
      }
      ladewartd::StateSnapshot read;
      read.status = i % 2 ? "Connected" : "Charging";
      read.modus = "Solar";
      read.read_at = settings.clock();
      log.state_changed(read);
      if (i % 2000 == 0 && !log.wait_written(60s)) {
        std::fprintf(stderr, "the writer did not keep up\n");
        return 1;
      }
    }
    if (!log.wait_written(60s) || log.dropped() != 0) {
      std::fprintf(stderr, "records dropped\n");
      return 1;
    }
  }
  ChargingLog log(settings);
  auto one = timed(runs, [&] { (void)log.sessions(1); });
  std::printf(
      "one session of %ld changes: GET /sessions?limit=1 median %.2f ms wall, %.2f ms CPU "
      "(%d runs)\n",
      long_rows, median_ms(one.wall), median_ms(one.cpu), runs);
  std::fflush(stdout);

  const auto last = std::chrono::sys_seconds(std::chrono::seconds(now.load()));
  const ladewartd::HistoryRange day{last - std::chrono::days(1), last};
  auto alone = timed(runs, [&] { (void)log.history(day); });
  std::atomic<bool> done = false;
  std::atomic<long> asked = 0;
  std::vector<std::jthread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        (void)log.sessions(20);
        ++asked;
      }
    });
  }
  const auto busy_start = Clock::now();
  auto beside = timed(runs, [&] { (void)log.history(day); });
  const double busy_s = std::chrono::duration<double>(Clock::now() - busy_start).count();
  done = true;
  clients.clear();
  std::sort(beside.wall.begin(), beside.wall.end());
  std::printf(
      "GET /history, a day, on that file: alone median %.2f ms wall; beside 8 /sessions "
      "clients median %.2f ms, max %.2f ms wall (%d runs; the clients answered %ld "
      "/sessions meanwhile, %.0f a second)\n",
      median_ms(alone.wall), median_ms(beside.wall), beside.wall.back(), runs, asked.load(),
      static_cast<double>(asked.load()) / busy_s);
  return 0;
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
  const long long_rows = argc > 4 ? std::stol(argv[4]) : 300000;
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
  std::fflush(stdout);
  return busy_household(dir, long_rows, runs);
}
