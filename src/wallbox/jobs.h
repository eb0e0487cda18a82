#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "browser/session/session.h"
#include "core/error.h"
#include "core/scope.h"

namespace wallbox {

// How long a run may take before it gives up. A box that never answers must
// not hang the shell, cron job or home-automation rule that called us; those
// callers have short time-outs of their own.
inline constexpr std::chrono::seconds kDefaultJobTimeout{30};
// Overrides kDefaultJobTimeout: a positive number of seconds (fractions
// allowed). Anything else is ignored.
inline constexpr const char kJobTimeoutVariable[] = "LADEWART_JOB_TIMEOUT_SECONDS";

// The two browser jobs as a pair of functions, so that front ends can be
// tested with jobs of their own. Each returns its error; the front end
// decides what a failure means (Ladewart: the fatal line and status 1; the
// service: an HTTP status).
struct Jobs {
  // Presses the button at XPath `command` on the page at `url`.
  std::function<core::Status(const core::Scope& page_scope, const std::string& command,
                             const std::string& url)>
      send_command;
  // The rendered text of the page at `url`.
  std::function<core::Result<std::string>(const core::Scope& page_scope, const std::string& url)>
      read_data;
};

// Send_Command and Read_Data below. With `max_text_units` above 0 a read takes
// at most that many UTF-16 code units from the start of the page's text (a
// service bounds what a page can make it hold; the words are near the top).
Jobs browser_jobs(std::size_t max_text_units = 0);

// One browser action of a job, with what it is doing in words, for the
// message of a job that ran out of time.
struct Step {
  std::string doing;  // e.g. "loading http://192.168.1.20/wallbox"
  browser::session::Action action;
};

// The time bound in effect: kDefaultJobTimeout unless the environment says
// otherwise.
std::chrono::nanoseconds job_timeout();

// The end reason of a scope whose time bound `bound` has passed:
// "job timed out after 30s", of kind kDeadlineExceeded. Give it to
// core::Scope::child_with_deadline for the scope that carries the bound.
core::Error timed_out(std::chrono::nanoseconds bound);

// Presses the button found by the XPath `command` on the page at `url`, in
// the page scope `ctx`. Succeeds once the button has been clicked.
core::Status Send_Command(const core::Scope& ctx, const std::string& command,
                          const std::string& url);

// The rendered text of the page at `url`, read in the page scope `ctx`; at
// most `max_text_units` UTF-16 code units of it when that is above 0.
core::Result<std::string> Read_Data(const core::Scope& ctx, const std::string& url,
                                    std::size_t max_text_units = 0);

// Runs the steps in order as one task list in the page scope `ctx`; the first
// error, unchanged, except when `ctx` has ended by a time bound above it (an
// end reason of kind kDeadlineExceeded): then the error is that reason and
// the step it cut short, "job timed out after 30s while loading http://...".
// Jobs never end the process; their callers decide what a failure means.
core::Status do_job(const core::Scope& ctx, const std::vector<Step>& steps);

}  // namespace wallbox
