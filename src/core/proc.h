#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace core {

// What this program reads of /proc/PID/stat: the browser's helpers are found
// by their process group, the service's memory figures sum their resident
// pages and show its own, and the trace counts from the process's start.
struct ProcStat {
  char state = '?';              // field 3: R, S, D, Z (zombie), X (dead), ...
  pid_t pgrp = 0;                  // field 5
  std::uint64_t user_ticks = 0;    // field 14: CPU time in user mode, clock ticks
  std::uint64_t system_ticks = 0;  // field 15: CPU time in the kernel, clock ticks
  std::uint64_t start_ticks = 0;   // field 22: clock ticks after boot
  std::uint64_t virtual_bytes = 0; // field 23
  std::uint64_t rss_pages = 0;     // field 24
};

// Parses one /proc/PID/stat line; nothing when it is malformed or cut short
// before field 24. The command name in parentheses may hold spaces and
// parentheses itself, so the fields are counted from the last ')'. Allocates
// nothing: the helper scan calls it for every process of the system.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// /proc/PID/stat of `pid` ("self" or a number) read and parsed; nothing
// when the process is gone or the line unreadable. The file is opened
// close-on-exec (a browser may be forked on another thread meanwhile).
// Allocates nothing.
std::optional<ProcStat> read_proc_stat(const char* pid);
std::optional<ProcStat> read_proc_stat(pid_t pid);

// True for a process that has exited and waits to be reaped, or is gone.
inline bool has_exited(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

// The live (not yet exited) processes of process group `group`, from one
// look at every process in /proc. The browser runs in a group of its own,
// which its helper processes (zygotes, renderers, GPU, network and storage
// services) share.
std::vector<pid_t> group_members(pid_t group);

}  // namespace core
