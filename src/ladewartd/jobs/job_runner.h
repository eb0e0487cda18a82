#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "ladewartd/state/observer.h"

namespace ladewartd {

// One job against the wallbox page: load it afresh, then read its text or
// press one button.
enum class JobKind { kRead, kPress };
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

  // Runs `job` and returns the page text of a read (empty for a press). The
  // job ends by `deadline` at the latest: an error of kind
  // kDeadlineExceeded then. Any other error is the page's or the browser's.
  virtual core::Result<std::string> run(const Job& job,
                                        std::chrono::steady_clock::time_point deadline) = 0;

  // Called after the caller of the job that ran last has its answer, before
  // the next job: for clean-up that must not hold the answer up.
  virtual void after_answer() {}

  // Ends the browser (if one runs) and removes its profile; the next job
  // starts a new one. For the idle time and for shutdown.
  virtual void close() = 0;
};

}  // namespace ladewartd
