#pragma once

#include <string_view>

namespace core::trace {

// The phase trace: with LADEWART_TRACE=1 in the environment, one line per
// phase of a run goes to standard error, so that a user can see where the
// time of a command goes:
//   "<ms> <phase>\n"
// where <ms> is the time since this process started, in milliseconds with
// one decimal (a plain number). The origin is the process's start as the
// kernel recorded it (at its fork, so the load of the program counts too);
// the kernel keeps it in clock ticks, so the origin is exact to one tick
// (10 ms) while the distances between lines are exact. Without the variable
// nothing is written and a call costs one load of a flag.
//
// Any thread. Each line is one write(2), so lines of several threads never
// interleave.

// The variable that switches the trace on ("1"); read once, on the first call
// of any function here.
inline constexpr const char kVariable[] = "LADEWART_TRACE";

// True when the trace is on.
bool enabled();

// Writes "<ms> <name>" when the trace is on.
void phase(std::string_view name);

// Writes the last line of a run when the trace is on:
//   "<ms> exit cpu_ms=<user+system> user_ms=<u> sys_ms=<s> peak_kib=<maximum resident set>"
// from getrusage of this process alone (its browsers are not counted).
void exit_line();

// The text of a phase line for `ms` milliseconds; exposed for tests.
std::string_view format_phase(char (&buffer)[128], double ms, std::string_view name);

}  // namespace core::trace
