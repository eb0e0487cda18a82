// The MQTT bridge's presses: the commands that arrive, their queue and
// deadlines, and the press thread that runs them one at a time.
#include <mosquitto.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "ladewartd/mqtt/mqtt_bridge.h"

namespace ladewartd {
namespace {

// The kind of a drop for the log's rate limit: its first four words
// ("dropped a retained command", "dropped the unknown command"), before any
// text the sender chose.
std::string drop_kind(std::string_view why) {
  std::size_t end = 0;
  for (int words = 0; words < 4 && end != std::string_view::npos; ++words) {
    end = why.find(' ', end + 1);
  }
  return "mqtt " + std::string(why.substr(0, end));
}

}  // namespace

void MqttBridge::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  static_cast<MqttBridge*>(self)->message_arrived(*message);
}

void MqttBridge::message_arrived(const mosquitto_message& message) {
  const std::string_view topic = message.topic != nullptr ? message.topic : "";
  const std::string_view payload(
      static_cast<const char*>(message.payload),
      message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0);
  MqttRequest request = read_message(topics_, topic, payload, message.retain);
  // A command is counted once queued, so that whoever sees the count finds
  // it waiting; anything else at once.
  if (request.kind != MqttRequest::Kind::kPress) ++received_;
  switch (request.kind) {
    case MqttRequest::Kind::kPress:
      queue_press(std::move(request.button));
      break;
    case MqttRequest::Kind::kAnnounce: {
      core::MutexLock lock(mu_);
      publish_discovery_locked();
      break;
    }
    case MqttRequest::Kind::kDrop:
      core::log::error(drop_kind(request.why), "mqtt: " + request.why);
      break;
    case MqttRequest::Kind::kNothing:
      break;
  }
}

void MqttBridge::queue_press(std::string command) {
  {
    core::MutexLock lock(mu_);
    ++received_;
    if (stopping_) return;
    if (presses_.size() >= kMaxPendingPresses) {
      core::log::error("mqtt presses waiting", "mqtt: dropped the command " + command + ": " +
                                                   std::to_string(kMaxPendingPresses) +
                                                   " presses are waiting already");
      publish_locked(topics_.result, press_result(command, core::fail("too many presses waiting")),
                     false);
      return;
    }
    // The bound runs from now, not from when the press thread gets to it:
    // whoever sent the command expects it pressed soon or not at all.
    presses_.push_back(
        Waiting{std::move(command), std::chrono::steady_clock::now() + settings_.press_bound});
  }
  changed_.notify_all();
}

std::size_t MqttBridge::presses_waiting() const {
  core::MutexLock lock(mu_);
  return presses_.size();
}

void MqttBridge::report_expired_locked(const std::string& command, const core::Error& why) {
  ++expired_;
  core::log::error("mqtt: dropped the command " + command + ": " + why.text());
  publish_locked(topics_.result, press_result(command, core::fail(why)), false);
}

void MqttBridge::expire_presses_locked() {
  const auto now = std::chrono::steady_clock::now();
  // Oldest first, and all with the same bound: the expired ones are a prefix.
  while (!presses_.empty() && presses_.front().deadline <= now) {
    report_expired_locked(presses_.front().command, expired_error_);
    presses_.pop_front();
  }
}

void MqttBridge::run_presses(std::stop_token stop) {
  for (;;) {
    Waiting next;
    {
      core::MutexLock lock(mu_);
      // wait() answers true when commands wait, even once stop was
      // requested; those must not be pressed any more.
      if (!changed_.wait(lock.unique(), stop,
                         [this] {
                           mu_.assert_held();
                           return !presses_.empty();
                         }) ||
          stop.stop_requested()) {
        return;
      }
      expire_presses_locked();
      if (presses_.empty()) continue;
      next = std::move(presses_.front());
      presses_.pop_front();
    }
    bool started = false;  // set on the job queue's worker, read after press_ returned
    const core::Status pressed = press_(next.command, next.deadline, [&started] {
      started = true;
      return true;
    });
    core::MutexLock lock(mu_);
    if (!pressed && !started && pressed.error().kind() == core::ErrorKind::kDeadlineExceeded) {
      // Its deadline passed behind other jobs (a read, an HTTP press).
      report_expired_locked(next.command, pressed.error());
      continue;
    }
    publish_locked(topics_.result, press_result(next.command, pressed), false);
  }
}

}  // namespace ladewartd
