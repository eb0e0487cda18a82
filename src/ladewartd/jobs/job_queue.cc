#include "ladewartd/jobs/job_queue.h"

#include <algorithm>
#include <utility>

namespace ladewartd {
namespace {

core::Error shutting_down() {
  return core::Error("the service is shutting down", core::ErrorKind::kCanceled);
}

}  // namespace

JobQueue::JobQueue(JobRunner& runner, std::chrono::nanoseconds idle_close, core::Error timed_out,
                   JobDone job_done)
    : runner_(runner),
      idle_close_(idle_close),
      timed_out_(std::move(timed_out)),
      job_done_(std::move(job_done)),
      worker_([this](std::stop_token stop) { work(stop); }) {}

JobQueue::~JobQueue() {
  stop();
  worker_.join();
}

core::Result<PageRead> JobQueue::read(std::chrono::steady_clock::time_point deadline) {
  // The read may be shared with callers whose bounds end later: it runs to
  // the latest of them, and this caller waits no longer than its own.
  return wait_for(enqueue(Job{JobKind::kRead, ""}, deadline), deadline);
}

core::Result<PageRead> JobQueue::picture(std::chrono::steady_clock::time_point deadline) {
  return wait_for(enqueue(Job{JobKind::kPicture, ""}, deadline), deadline);
}

core::Status JobQueue::press(const std::string& xpath,
                             std::chrono::steady_clock::time_point deadline,
                             std::function<bool()> caller_present, Route route) {
  core::Result<PageRead> done =
      wait_for(enqueue(Job{JobKind::kPress, xpath, route}, deadline, std::move(caller_present)));
  if (!done) return core::fail(done.error());
  return {};
}

bool JobQueue::read_if_idle(std::chrono::steady_clock::time_point deadline) {
  {
    core::MutexLock lock(mu_);
    if (stopping_ || running_ || !waiting_.empty()) return false;
    auto pending = std::make_shared<Pending>(
        Pending{Job{JobKind::kRead, ""}, deadline, nullptr, std::nullopt});
    // Callers that come meanwhile join it, as any waiting read.
    waiting_read_ = pending;
    waiting_.push_back(std::move(pending));
  }
  changed_.notify_all();
  return true;
}

std::uint64_t JobQueue::abandoned_presses() const {
  core::MutexLock lock(mu_);
  return abandoned_presses_;
}

std::optional<std::chrono::steady_clock::time_point> JobQueue::running_deadline() const {
  core::MutexLock lock(mu_);
  return running_deadline_;
}

int JobQueue::callers_waiting() const {
  core::MutexLock lock(mu_);
  return callers_waiting_;
}

void JobQueue::stop() {
  std::deque<std::shared_ptr<Pending>> dropped;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(waiting_);
    waiting_read_ = nullptr;
    for (const auto& pending : dropped) pending->result = core::fail(shutting_down());
  }
  changed_.notify_all();
}

std::shared_ptr<JobQueue::Pending> JobQueue::enqueue(
    Job job, std::chrono::steady_clock::time_point deadline,
    std::function<bool()> caller_present) {
  auto pending = std::make_shared<Pending>(
      Pending{std::move(job), deadline, std::move(caller_present), std::nullopt});
  bool joined = false;
  {
    core::MutexLock lock(mu_);
    if (stopping_) {
      pending->result = core::fail(shutting_down());
      return pending;
    }
    if (pending->job.kind == JobKind::kRead) {
      if (waiting_read_) {
        // Joined: the shared read now runs until the latest bound of the
        // callers that share it (it has not started, so the worker has not
        // taken its deadline yet).
        waiting_read_->deadline = std::max(waiting_read_->deadline, deadline);
        pending = waiting_read_;
        joined = true;
      } else {
        waiting_read_ = pending;
      }
    }
    if (!joined) waiting_.push_back(pending);
  }
  // Also wakes the callers of a joined read: their wait may now end before
  // the read does.
  changed_.notify_all();
  return pending;
}

core::Result<PageRead> JobQueue::wait_for(
    const std::shared_ptr<Pending>& pending,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  core::MutexLock lock(mu_);
  ++callers_waiting_;
  while (!pending->result) {
    // While the job runs to this caller's own bound (or an earlier one), the
    // job's end answers it, with the job's own words for a time-out. Only a
    // read that a later caller has stretched past it is left early.
    if (deadline && pending->deadline > *deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) break;
      changed_.wait_until(lock.unique(), *deadline);
    } else {
      changed_.wait(lock.unique());
    }
  }
  --callers_waiting_;
  if (!pending->result) {
    return core::fail(core::Error(timed_out_.text() + " while waiting for the page read",
                                  core::ErrorKind::kDeadlineExceeded));
  }
  return *pending->result;
}

void JobQueue::finish(const std::shared_ptr<Pending>& pending, core::Result<PageRead> result) {
  {
    core::MutexLock lock(mu_);
    pending->result = std::move(result);
  }
  changed_.notify_all();
}

void JobQueue::work(std::stop_token) {
  // Nothing runs before the first job, so there is nothing to close yet.
  bool closed = true;
  core::MutexLock lock(mu_);
  while (true) {
    auto has_work = [this] {
      mu_.assert_held();
      return !waiting_.empty() || stopping_;
    };
    if (closed) {
      changed_.wait(lock.unique(), has_work);
    } else if (!changed_.wait_for(lock.unique(), idle_close_, has_work)) {
      // Idle: a browser that sits unused for long only holds memory.
      lock.unlock();
      runner_.close();
      lock.lock();
      closed = true;
      continue;
    }
    if (stopping_) break;  // stop() has failed the waiting jobs already

    std::shared_ptr<Pending> pending = waiting_.front();
    waiting_.pop_front();
    if (waiting_read_ == pending) waiting_read_ = nullptr;
    running_ = true;
    running_deadline_ = pending->deadline;
    lock.unlock();

    bool ran = false;
    core::Result<PageRead> result;
    if (std::chrono::steady_clock::now() >= pending->deadline) {
      result = core::fail(core::Error(timed_out_.text() + " while waiting for the jobs before it",
                                      core::ErrorKind::kDeadlineExceeded));
    } else if (pending->caller_present && !pending->caller_present()) {
      // Nobody would learn that it was pressed; a caller that retries
      // would press twice.
      result = core::fail(core::Error("the caller went away before the press",
                                      core::ErrorKind::kCanceled));
      lock.lock();
      ++abandoned_presses_;
      lock.unlock();
    } else {
      closed = false;
      ran = true;
      core::Result<std::string> text = runner_.run(pending->job, pending->deadline);
      if (text) {
        result = PageRead{std::move(*text), std::chrono::system_clock::now()};
      } else {
        result = core::fail(text.error());
      }
    }
    // job_done before the answer: a caller that asks again at once must
    // find the state kept (or, after a press, marked stale). No longer
    // running by then, so that it can queue the read after a press.
    lock.lock();
    running_ = false;
    running_deadline_.reset();
    lock.unlock();
    if (ran && job_done_) job_done_(pending->job, result);
    finish(pending, std::move(result));
    // The runner's clean-up after the caller has its answer; the next job
    // waits for it, the answer does not.
    if (ran) runner_.after_answer();
    lock.lock();
  }
  lock.unlock();
  runner_.close();
}

}  // namespace ladewartd
