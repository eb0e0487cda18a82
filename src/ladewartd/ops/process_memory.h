#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace ladewartd {

// Resident memory and the like as /proc tells it.

// Resident bytes of this process.
std::uint64_t resident_bytes_of_self();

// The sum of the resident bytes of every process in the process group
// `pgid` (the browser leads a group of its own, its helpers are in it).
// Pages shared between them count once per process, so this overstates the
// real use; it still shows growth. 0 for an empty group.
std::uint64_t resident_bytes_of_group(pid_t pgid);

// The proportional memory (Pss) of every process in the process group
// `pgid`, summed: each page counts once across the group, split between the
// processes that share it, so the sum is what the group really holds. Read
// from /proc/PID/smaps_rollup; 0 for an empty group.
std::uint64_t proportional_bytes_of_group(pid_t pgid);

// The "Pss:" figure of a /proc/PID/smaps_rollup text, in bytes; nothing
// when the text has none.
std::optional<std::uint64_t> parse_pss(std::string_view smaps_rollup);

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
