#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "browser/session/session.h"
#include "core/error.h"
#include "core/scope.h"
#include "wallbox/page_report.h"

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

  // The service's: the same two jobs, each also telling what it saw of the
  // page in the report, and a picture of the page. Empty in jobs that
  // cannot (tests' own): the service then runs the two above and knows
  // only their results, and has no picture.
  std::function<core::Result<std::string>(const core::Scope& page_scope, const std::string& url,
                                          PageReport& report)>
      read_seen;
  std::function<core::Status(const core::Scope& page_scope, const std::string& command,
                             const std::string& url, PageReport& report)>
      send_seen;
  // A PNG picture of the page at `url`, base64-encoded as the browser gives it.
  std::function<core::Result<std::string>(const core::Scope& page_scope, const std::string& url,
                                          PageReport& report)>
      picture;
};

// Send_Command and Read_Data below. With `max_text_units` above 0 a read takes
// at most that many UTF-16 code units from the start of the page's text (a
// service bounds what a page can make it hold; the words are near the top).
Jobs browser_jobs(std::size_t max_text_units = 0);

// One browser action of a job, with what it is doing in words, for the
// message of a job that ran out of time.
struct Step {
  std::string_view phase;  // its short name in a report ("load", "pause", ...)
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
// With a `report`, the page is looked at (PageReport) once the pause after
// the load is over, before the click, and the steps' times are noted.
core::Status Send_Command(const core::Scope& ctx, const std::string& command,
                          const std::string& url, PageReport* report = nullptr);

// The rendered text of the page at `url`, read in the page scope `ctx`; at
// most `max_text_units` UTF-16 code units of it when that is above 0.
// With a `report`, the page is looked at after the text is read, the text
// and the steps' times are noted there too: in the same load, which a read
// without a report never notices.
core::Result<std::string> Read_Data(const core::Scope& ctx, const std::string& url,
                                    std::size_t max_text_units = 0, PageReport* report = nullptr);

// A picture of the page at `url` as a phone of kPhoneWidth CSS pixels shows
// it, from a fresh load: PNG, base64-encoded. With a `report`, the steps'
// times are noted there.
inline constexpr std::int64_t kPhoneWidth = 390;
inline constexpr std::int64_t kPhoneHeight = 844;
core::Result<std::string> Page_Picture(const core::Scope& ctx, const std::string& url,
                                       PageReport* report = nullptr);

// Runs the steps in order as one task list in the page scope `ctx`; the first
// error, unchanged, except when `ctx` has ended by a time bound above it (an
// end reason of kind kDeadlineExceeded): then the error is that reason and
// the step it cut short, "job timed out after 30s while loading http://...".
// Jobs never end the process; their callers decide what a failure means.
// With `phases`, each step that ran is noted there with its time, the one
// that failed or was cut short included.
core::Status do_job(const core::Scope& ctx, const std::vector<Step>& steps,
                    std::vector<PhaseTime>* phases = nullptr);

}  // namespace wallbox
