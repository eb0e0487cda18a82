#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ladewartd {

// Resident memory as /proc tells it. Files are opened close-on-exec: a
// browser may be forked while they are open.

// The fields of a /proc/PID/stat line that matter here.
struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  std::uint64_t user_ticks = 0;    // CPU time in user mode, clock ticks
  std::uint64_t system_ticks = 0;  // CPU time in the kernel, clock ticks
  std::uint64_t start_ticks = 0;   // start, clock ticks after boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t rss_pages = 0;
};
// Parses one /proc/PID/stat line; nothing when it is malformed. The command
// name in parentheses may hold spaces and parentheses itself, so the fields
// are counted from the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// Resident bytes of this process.
std::uint64_t resident_bytes_of_self();

// The sum of the resident bytes of every process in the process group
// `pgid` (the browser leads a group of its own, its helpers are in it).
// Pages shared between them count once per process, so this overstates the
// real use; it still shows growth. 0 for an empty group.
std::uint64_t resident_bytes_of_group(pid_t pgid);

// This process as Prometheus's standard process_* figures show it.
struct ProcessFigures {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
};
ProcessFigures figures_of_self();

// True while the process exists and is not a zombie (a process that died
// stays a zombie until whoever waits for it has reaped it).
bool process_running(pid_t pid);

}  // namespace ladewartd
