#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "browser/session/session.h"
#include "core/scope.h"

namespace ladewart::jobs {

// How long one job may take before the process gives up on it. A box that
// never answers must not hang the shell, cron job or home-automation rule
// that called us; those callers have short time-outs of their own.
inline constexpr std::chrono::seconds kDefaultJobTimeout{30};
// Overrides kDefaultJobTimeout: a positive number of seconds (fractions
// allowed). Anything else is ignored.
inline constexpr const char kJobTimeoutVariable[] = "LADEWART_JOB_TIMEOUT_SECONDS";

// How long the fatal path waits for the browsers of this process to exit and
// their profiles to be removed before it writes the fatal line and exits.
inline constexpr std::chrono::milliseconds kCleanupBound{5000};

// One browser action of a job, with what it is doing in words, for the
// message of a job that ran out of time.
struct Step {
  std::string doing;  // e.g. "loading http://192.168.1.20/wallbox"
  browser::session::Action action;
};

// The job bound in effect: kDefaultJobTimeout unless the environment says
// otherwise.
std::chrono::nanoseconds job_timeout();

// Presses the button found by the XPath `command` on the page at `url`, in
// the page scope `ctx`. Returns only when the button has been clicked;
// otherwise ends the process (do_job).
void Send_Command(const core::Scope& ctx, const std::string& command, const std::string& url);

// Returns the rendered text of the page at `url`, in the page scope `ctx`.
// Returns only when the text has been read; otherwise ends the process.
std::string Read_Data(const core::Scope& ctx, const std::string& url);

// Runs the steps in order as one task list in the page scope `ctx` and
// returns when all succeeded. On the first error, or when the job bound
// passes first, it ends the process through fatal_exit.
void do_job(const core::Scope& ctx, const std::vector<Step>& steps);

// The end of a failed job: ends every browser this process started (those of
// the outer runs of a retry too) and waits, within kCleanupBound, until they
// are gone and their profiles removed; then writes the fatal log line with
// `text` and ends the process with status 1. Any thread.
[[noreturn]] void fatal_exit(std::string_view text);

// Makes SIGINT, SIGTERM and SIGHUP end the process the same way after the
// browsers of this process are ended and their profiles removed (within
// kCleanupBound): a caller that gives up on us (a home-automation time-out,
// Ctrl-C) must not leave a profile behind. The process then dies by that
// signal, as the caller expects. Call at the start of main, before any
// other thread exists (the signals are blocked in every thread and taken
// by one thread of their own).
void end_browsers_on_signals();

}  // namespace ladewart::jobs
