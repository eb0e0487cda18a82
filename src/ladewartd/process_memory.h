#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ladewartd {

// Resident memory as /proc tells it.

// Resident bytes of this process.
std::uint64_t resident_bytes_of_self();

// The sum of the resident bytes of every process in the process group
// `pgid` (the browser leads a group of its own, its helpers are in it).
// Pages shared between them count once per process, so this overstates the
// real use; it still shows growth. 0 for an empty group.
std::uint64_t resident_bytes_of_group(pid_t pgid);

// True while the process exists and is not a zombie (a process that died
// stays a zombie until whoever waits for it has reaped it).
bool process_running(pid_t pid);

}  // namespace ladewartd
