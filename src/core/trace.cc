#include "core/trace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/proc.h"

#include "core/io.h"

namespace core::trace {
namespace {

// The process's start on CLOCK_BOOTTIME in milliseconds, from field 22 of
// /proc/self/stat (clock ticks since boot); -1 when unreadable, and the
// trace then counts from its first line instead.
double process_start_ms() {
  std::optional<ProcStat> stat = read_proc_stat("self");
  if (!stat) return -1;
  long per_second = sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return -1;
  return static_cast<double>(stat->start_ticks) * 1000.0 / static_cast<double>(per_second);
}

double boottime_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Settings {
  bool on = false;
  double origin_ms = 0;  // CLOCK_BOOTTIME of the process start
};

const Settings& settings() {
  // Initialised once, thread-safely, on the first call.
  static const Settings s = [] {
    Settings made;
    const char* value = std::getenv(kVariable);
    made.on = value != nullptr && std::strcmp(value, "1") == 0;
    if (made.on) {
      double start = process_start_ms();
      made.origin_ms = start >= 0 ? start : boottime_ms();
    }
    return made;
  }();
  return s;
}

void write_line(std::string_view line) {
  // A short line to a pipe or terminal goes out in one write. A standard
  // error whose reader has gone must not end the process by SIGPIPE (and
  // leave its browser's profile behind); write_all keeps the signal away.
  write_all(STDERR_FILENO, line);
}

double since_start_ms() { return boottime_ms() - settings().origin_ms; }

double timeval_ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
}

}  // namespace

bool enabled() { return settings().on; }

std::string_view format_phase(char (&buffer)[128], double ms, std::string_view name) {
  int n = std::snprintf(buffer, sizeof buffer, "%.1f %.*s\n", ms, static_cast<int>(name.size()),
                        name.data());
  if (n < 0) return {};
  // A name too long for the buffer is cut, but the line still ends.
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    buffer[sizeof buffer - 2] = '\n';
    return std::string_view(buffer, sizeof buffer - 1);
  }
  return std::string_view(buffer, static_cast<std::size_t>(n));
}

void phase(std::string_view name) {
  if (!enabled()) return;
  char buffer[128];
  write_line(format_phase(buffer, since_start_ms(), name));
}

void exit_line() {
  if (!enabled()) return;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double user = timeval_ms(self.ru_utime);
  const double sys = timeval_ms(self.ru_stime);
  char details[96];
  std::snprintf(details, sizeof details, "exit cpu_ms=%.1f user_ms=%.1f sys_ms=%.1f peak_kib=%ld",
                user + sys, user, sys, self.ru_maxrss);
  char buffer[128];
  write_line(format_phase(buffer, since_start_ms(), details));
}

}  // namespace core::trace
