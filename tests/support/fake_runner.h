#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "ladewartd/jobs/job_runner.h"

namespace ladewartd {

// A job runner for tests: records every job, answers from a script, and can
// hold jobs at their start until the test lets them go.
class FakeRunner : public JobRunner {
 public:
  // What a job returns: the scripted results in order, then `otherwise`.
  void script(std::vector<core::Result<std::string>> results) {
    std::lock_guard lock(mu_);
    for (auto& r : results) script_.push_back(std::move(r));
  }
  void set_otherwise(core::Result<std::string> result) {
    std::lock_guard lock(mu_);
    otherwise_ = std::move(result);
  }
  // While held, a job that starts waits inside run() until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // The same for the clean-up after a job's answer (after_answer).
  void hold_after_answer() {
    std::lock_guard lock(mu_);
    after_held_ = true;
  }
  void release_after_answer() {
    {
      std::lock_guard lock(mu_);
      after_held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until after_answer has been entered `count` times.
  bool wait_after_answers(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return after_answers_ >= count; });
  }

  // Waits (bounded) until `count` jobs have started / close() ran `count` times.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return jobs_.size() >= count; });
  }
  bool wait_closed(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closes_ >= count; });
  }

  std::vector<Job> jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // The deadline each job was run with, in the order they started.
  std::vector<std::chrono::steady_clock::time_point> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  // How many jobs have started, and those from the `first`: a long run (the
  // fuzzer's) asks for what is new, not for everything every time.
  std::size_t job_count() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  std::vector<Job> jobs_from(std::size_t first) const {
    std::lock_guard lock(mu_);
    if (first >= jobs_.size()) return {};
    return std::vector<Job>(jobs_.begin() + static_cast<std::ptrdiff_t>(first), jobs_.end());
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

  core::Result<std::string> run(const Job& job,
                                std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    jobs_.push_back(job);
    deadlines_.push_back(deadline);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    if (script_.empty()) return otherwise_;
    core::Result<std::string> result = std::move(script_.front());
    script_.pop_front();
    return result;
  }

  void after_answer() override {
    std::unique_lock lock(mu_);
    ++after_answers_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !after_held_; });
  }

  // What last_report() tells after every job (none: null). Set before the
  // jobs it is for.
  void set_report(std::optional<wallbox::PageReport> report) {
    std::lock_guard lock(mu_);
    report_ = std::move(report);
  }
  const wallbox::PageReport* last_report() const override {
    std::lock_guard lock(mu_);
    return report_ ? &*report_ : nullptr;
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      ++closes_;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<Job> jobs_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  std::deque<core::Result<std::string>> script_;
  core::Result<std::string> otherwise_ = std::string("Status Connected Mode Eco");
  bool held_ = false;
  bool after_held_ = false;
  int after_answers_ = 0;
  int closes_ = 0;
  std::optional<wallbox::PageReport> report_;
};

}  // namespace ladewartd
