#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "core/notify.h"

namespace ladewartd {

// What systemd learns of the service (Type=notify), on a thread of its own:
// "READY=1" once the HTTP server answers, then, when the unit sets
// WatchdogSec=, "WATCHDOG=1" at half the interval, but only while the
// server answers a probe and no job has run past its bound by more than
// `margin`: a wedged service stops the pings, and systemd restarts it.
// "STATUS=" tells the last state whenever it changes; stopping() sends
// "STOPPING=1". Without a notification socket it does nothing at all.
class ServiceManagerLink {
 public:
  struct Checks {
    // Whether the HTTP server answers within the time given (HttpServer::probe).
    std::function<bool(std::chrono::nanoseconds)> answers;
    // The deadline of the job running now (JobQueue::running_deadline).
    std::function<std::optional<std::chrono::steady_clock::time_point>()> running_deadline;
  };

  // `where`: the listening address, for the status line.
  ServiceManagerLink(core::Notifier notifier, Checks checks, std::chrono::nanoseconds margin,
                     std::string where);
  ~ServiceManagerLink();  // ends the thread
  ServiceManagerLink(const ServiceManagerLink&) = delete;
  ServiceManagerLink& operator=(const ServiceManagerLink&) = delete;

  // The service is stopping: tells so, and no ping follows. Returns at once;
  // any thread (the signal watch's).
  void stopping();

 private:
  void run(std::stop_token stop);
  // Waits `time`, or less when stopping; false once stopping.
  bool pause(std::stop_token& stop, std::chrono::nanoseconds time);
  // The status line, and whether the service is healthy.
  std::pair<std::string, bool> check();

  const core::Notifier notifier_;
  const Checks checks_;
  const std::chrono::nanoseconds margin_;
  const std::string where_;

  core::Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;    // last: uses the members above
};

}  // namespace ladewartd
