#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/jobs/job_runner.h"
#include "ladewartd/state/wallbox_state.h"

namespace ladewartd {

// The queue in front of the browser: jobs run one at a time, in the order
// they arrived, on a worker thread of the queue's own.
//
// A read that arrives while another read is waiting to start joins it and
// gets the same result: many clients polling at once cost one page load. A
// press always runs as a job of its own and is never dropped, except when
// its deadline passed before it could start (its caller has been told it
// timed out, so pressing later would surprise everyone) or when its caller
// has gone by then (one that retries would get two presses).
//
// After `idle_close` without a job the worker closes the runner's browser.
// stop() (or the destructor) lets the running job finish, fails the waiting
// ones, closes the browser and joins the worker.
//
// read() and press() are called from any thread and block until their job
// has run. The runner must outlive the queue.
class JobQueue {
 public:
  // Told of every job that ran (not of one dropped before its start), on the
  // worker thread, just before its caller has the answer (so a caller that
  // asks again finds what it did kept) and before the next job starts. It
  // may queue a job itself (read_if_idle); it must not wait for one, and
  // must be quick: the caller waits for it.
  using JobDone = std::function<void(const Job& job, const core::Result<PageRead>& result)>;

  // `timed_out` is the error of a job whose deadline passed before it could
  // start, " while waiting for the jobs before it" added.
  JobQueue(JobRunner& runner, std::chrono::nanoseconds idle_close,
           core::Error timed_out = core::Error("job timed out", core::ErrorKind::kDeadlineExceeded),
           JobDone job_done = nullptr);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // `deadline` bounds the job; a job that has not started by then fails with
  // kDeadlineExceeded without touching the browser. A shared read runs until
  // the latest deadline of the callers that share it; each caller waits for
  // it until its own deadline at most (then kDeadlineExceeded, "... while
  // waiting for the page read").
  core::Result<PageRead> read(std::chrono::steady_clock::time_point deadline);
  // A picture of the page (the base64 PNG in the text), from a load of its
  // own; never shared with a read.
  core::Result<PageRead> picture(std::chrono::steady_clock::time_point deadline);
  // `caller_present` is asked on the worker thread just before the press
  // would start; false drops it (kCanceled) and counts it as abandoned.
  core::Status press(const std::string& xpath, std::chrono::steady_clock::time_point deadline,
                     std::function<bool()> caller_present = nullptr, Route route = Route::kHttp);

  // Queues a read that nobody waits for (its result goes to `job_done` only),
  // but only when no job runs or waits: a schedule that reads while the box
  // is slow must not pile reads up behind each other. False when skipped.
  bool read_if_idle(std::chrono::steady_clock::time_point deadline);

  // Stops taking jobs: new and waiting ones fail with kCanceled ("the
  // service is shutting down"); the running one finishes. Returns at once;
  // the destructor waits for the worker. Harmless twice.
  void stop();

  // Callers blocked in read() or press() right now, the running job's
  // included. Any thread.
  int callers_waiting() const;
  // Presses dropped because their caller had gone before they started.
  // Any thread.
  std::uint64_t abandoned_presses() const;
  // The deadline of the job running now; none while none runs. A watchdog
  // tells a wedged queue by a job far past it. Any thread.
  std::optional<std::chrono::steady_clock::time_point> running_deadline() const;

 private:
  struct Pending {
    Job job;
    // A read's grows while callers join it (guarded by mu_ until it starts).
    std::chrono::steady_clock::time_point deadline;
    std::function<bool()> caller_present;  // a press's; empty: assumed present
    std::optional<core::Result<PageRead>> result;  // set once, when the job is done
  };

  std::shared_ptr<Pending> enqueue(Job job, std::chrono::steady_clock::time_point deadline,
                                   std::function<bool()> caller_present = nullptr);
  // Waits for the job's result, or until `deadline` when one is given.
  core::Result<PageRead> wait_for(
      const std::shared_ptr<Pending>& pending,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void work(std::stop_token stop);
  void finish(const std::shared_ptr<Pending>& pending, core::Result<PageRead> result);

  JobRunner& runner_;
  const std::chrono::nanoseconds idle_close_;
  const core::Error timed_out_;
  const JobDone job_done_;

  mutable core::Mutex mu_;
  std::condition_variable_any changed_;  // jobs queued, jobs done, stop
  // Not yet started, in order of arrival.
  std::deque<std::shared_ptr<Pending>> waiting_ GUARDED_BY(mu_);
  // The read new reads join; null if none waits.
  std::shared_ptr<Pending> waiting_read_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // A job has started and job_done has not been called for it.
  bool running_ GUARDED_BY(mu_) = false;
  // While running_.
  std::optional<std::chrono::steady_clock::time_point> running_deadline_ GUARDED_BY(mu_);
  int callers_waiting_ GUARDED_BY(mu_) = 0;
  std::uint64_t abandoned_presses_ GUARDED_BY(mu_) = 0;

  std::jthread worker_;  // last: started once everything it uses exists
};

}  // namespace ladewartd
