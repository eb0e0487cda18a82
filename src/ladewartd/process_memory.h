#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ladewartd {

// Resident memory and the like as /proc tells it.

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
