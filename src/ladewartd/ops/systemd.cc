/*
 * Runs a thread that waits for the server to answer, announces readiness, then alternates between
 * pause() and check() and reports the outcome. stopping() and the destructor end that loop by
 * different signals, the flag stopping_ and the stop token, and pause() heeds both. The mutex
 * guards the flag and also orders the loop's messages against the stopping message.
 */
#include "ladewartd/ops/systemd.h"

#include <algorithm>

namespace ladewartd {

using Clock = std::chrono::steady_clock;

namespace {

// Often enough that the service is ready soon after it listens; a probe
// costs one loopback connection.
constexpr std::chrono::milliseconds kReadyPoll{100};
// Without a watchdog the status still follows the service, at this pace.
constexpr std::chrono::seconds kStatusInterval{10};

}  // namespace

ServiceManagerLink::ServiceManagerLink(core::Notifier notifier, Checks checks,
                                       std::chrono::nanoseconds margin, std::string where)
    : notifier_(std::move(notifier)),
      checks_(std::move(checks)),
      margin_(margin),
      where_(std::move(where)) {
  // Started in the body, when every member is initialised; without a socket thread_ stays empty
  // and the destructor has nothing to stop.
  if (notifier_.enabled()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ServiceManagerLink::~ServiceManagerLink() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
  }
}

void ServiceManagerLink::stopping() {
  {
    // Taking the lock waits out a message the loop is just sending; after that the loop sees the
    // flag and sends no more.
    core::MutexLock lock(mu_);
    // A repeated call sends nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  notifier_.send("STOPPING=1\nSTATUS=stopping: the running job finishes, the browser ends");
}

bool ServiceManagerLink::pause(std::stop_token& stop, std::chrono::nanoseconds time) {
  core::MutexLock lock(mu_);
  wake_.wait_for(lock.unique(), stop, time, [this] {
    mu_.assert_held();
    return stopping_;
  });
  return !stopping_ && !stop.stop_requested();
}

std::pair<std::string, bool> ServiceManagerLink::check() {
  const Clock::time_point now = Clock::now();
  if (std::optional<Clock::time_point> deadline = checks_.running_deadline();
      deadline && now > *deadline + margin_) {
    // Counted from the deadline, not from the end of the margin: with a margin of 60 s, a job 90 s
    // late reads "90 s". The text changes as the count grows, so the status is sent again.
    const auto past = std::chrono::duration_cast<std::chrono::seconds>(now - *deadline);
    return {"not healthy: a job has run " + std::to_string(past.count()) + " s past its bound",
            false};
  }
  // A quarter of the watchdog time, at most 5 s: 8 s gives 2 s, 30 s gives 5 s. With the pause of
  // half the time before it, a slow but successful probe still leaves about a quarter before the
  // watchdog expires.
  const std::chrono::nanoseconds wait =
      notifier_.watchdog()
          ? std::min<std::chrono::nanoseconds>(*notifier_.watchdog() / 4, std::chrono::seconds(5))
          : std::chrono::seconds(5);
  if (!checks_.answers(wait)) return {"not healthy: the HTTP server does not answer", false};
  return {"serving on " + where_, true};
}

void ServiceManagerLink::run(std::stop_token stop) {
  // Ready once a client would be served: the server answers.
  while (!checks_.answers(std::chrono::seconds(1))) {
    if (!pause(stop, kReadyPoll)) return;
  }
  {
    core::MutexLock lock(mu_);
    // The flag may have been set during the successful probe, which no pause() followed.
    if (stopping_) return;
  }
  // Same text as check() gives when healthy, so a healthy first round repeats no status.
  std::string status = "serving on " + where_;
  notifier_.send("READY=1\nSTATUS=" + status);
  const std::chrono::nanoseconds interval =
      notifier_.watchdog() ? std::chrono::nanoseconds(*notifier_.watchdog()) / 2
                           : std::chrono::nanoseconds(kStatusInterval);
  while (pause(stop, interval)) {
    auto [now_status, healthy] = check();
    std::string message;
    if (healthy && notifier_.watchdog()) message = "WATCHDOG=1";
    // Ping and status share one message, one assignment per line.
    if (now_status != status) {
      if (!message.empty()) message += '\n';
      message += "STATUS=" + now_status;
      status = std::move(now_status);
    }
    // Stopping meanwhile: no ping after STOPPING=1.
    core::MutexLock lock(mu_);
    if (stopping_) return;
    if (!message.empty()) notifier_.send(message);
  }
}

}  // namespace ladewartd
