#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "ladewartd/state/observer.h"
#include "wallbox/page_report.h"

namespace ladewartd {

// One job against the wallbox page: load it afresh, then read its text,
// press one button, or take a picture of it (for a person to look at).
enum class JobKind { kRead, kPress, kPicture };
struct Job {
  JobKind kind = JobKind::kRead;
  std::string xpath;  // the button of a press; empty for a read
  Route route = Route::kHttp;  // where a press came from
};

// Runs jobs against the box, one at a time. The real one keeps a browser
// between jobs (WarmBrowser); tests use a fake that records the jobs.
//
// Called from the job queue's worker thread only; metrics may read what an
// implementation exposes for them from other threads.
class JobRunner {
 public:
  virtual ~JobRunner() = default;

  // Runs `job` and returns the page text of a read (empty for a press; the
  // base64 PNG of a picture). The
  // job ends by `deadline` at the latest: an error of kind
  // kDeadlineExceeded then. Any other error is the page's or the browser's.
  virtual core::Result<std::string> run(const Job& job,
                                        std::chrono::steady_clock::time_point deadline) = 0;

  // What the job that ran last saw of the page; null when the runner does
  // not tell. Valid until the next run().
  virtual const wallbox::PageReport* last_report() const { return nullptr; }

  // Called after the caller of the job that ran last has its answer, before
  // the next job: for clean-up that must not hold the answer up.
  virtual void after_answer() {}

  // Ends the browser (if one runs) and removes its profile; the next job
  // starts a new one. For the idle time and for shutdown.
  virtual void close() = 0;
};

}  // namespace ladewartd
