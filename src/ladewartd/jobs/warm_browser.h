#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/scope.h"
#include "ladewartd/jobs/job_runner.h"
#include "ladewartd/ops/metrics.h"
#include "wallbox/jobs.h"

namespace ladewartd {

// A job runner that keeps one browser and its page between jobs.
//
// The browser scope and the page scope are opened once, with the wallbox's
// launch options (and the debugging pipe in place of a TCP port, and options
// that keep a browser which stays up small); the first
// job in them launches the browser. Each job runs in a child scope of the page scope with the job's
// deadline and loads the page afresh itself. Before a job the scopes are
// closed and opened anew (so the job starts a new browser) when
//   - the browser is gone (its page scope has ended),
//   - the previous job failed,
//   - `max_jobs` jobs have run in this browser, or
//   - the browser's processes hold more than `memory_limit` bytes of
//     proportional memory (Pss: shared pages split between the processes
//     that share them, so the sum is what the browser really holds).
//
// Worker thread only (JobRunner), except the two memory figures.
class WarmBrowser : public JobRunner {
 public:
  struct Limits {
    int max_jobs = 500;
    std::uint64_t memory_limit = std::uint64_t{1536} << 20;
  };

  // `url` is the page of every job; `parent` the scope the browser scopes
  // are opened under (ending it ends the browser); `metrics` must outlive
  // the runner. `job_timeout` is the bound the deadlines were made with;
  // the time-out message names it.
  WarmBrowser(std::string url, wallbox::Jobs jobs, core::Scope parent, Metrics& metrics,
              Limits limits, std::chrono::nanoseconds job_timeout);
  ~WarmBrowser() override;  // closes the browser
  WarmBrowser(const WarmBrowser&) = delete;
  WarmBrowser& operator=(const WarmBrowser&) = delete;

  core::Result<std::string> run(const Job& job,
                                std::chrono::steady_clock::time_point deadline) override;
  // Once the caller has its answer: waits until a press has left the
  // browser, asks the renderer to free what a read left behind (see
  // release_page_memory), and ends a browser that must be replaced.
  void after_answer() override;
  void close() override;
  const wallbox::PageReport* last_report() const override { return &report_; }

  // Whether a browser runs (has run a job and not been closed since). Any
  // thread.
  bool warm() const { return browser_pid_.load() != 0; }
  // The summed resident memory of the running browser's processes; 0 while
  // none runs. Any thread.
  std::uint64_t browser_resident_bytes() const;
  // Their summed proportional memory (Pss); 0 while none runs. Any thread.
  std::uint64_t browser_proportional_bytes() const;
  // The running browser's executable; empty while none runs. Any thread.
  std::string browser_executable() const;

 private:
  bool needs_restart() const;
  void open();
  void note_browser_pid();
  // Asks the page's renderer to free what the finished job left behind.
  void release_page_memory();

  const std::string url_;
  const wallbox::Jobs jobs_;
  const std::chrono::nanoseconds job_timeout_;
  const core::Scope parent_;
  Metrics& metrics_;
  const Limits limits_;

  // The open scopes; empty while closed.
  std::optional<core::Scope> page_scope_;
  std::function<void()> close_page_scope_;
  std::function<void()> close_browser_scope_;
  int jobs_in_browser_ = 0;
  // Until when, after the last press, the browser is neither ended nor given
  // the next job (see close()).
  std::chrono::steady_clock::time_point press_settled_at_{};
  bool last_job_failed_ = false;
  // The last job succeeded and its page memory has not been released yet.
  bool release_due_ = false;

  // What the last job saw (wallbox::Jobs' *_seen and picture).
  wallbox::PageReport report_;

  // The browser's pid (it leads its process group), 0 while none runs;
  // written by the worker, read by /metrics.
  std::atomic<pid_t> browser_pid_{0};
};

}  // namespace ladewartd
