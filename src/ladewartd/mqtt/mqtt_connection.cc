// The MQTT bridge's connection: the network thread that runs libmosquitto's
// loop, the reconnects and their back-off, the log lines of an outage, and
// what happens when the broker accepts or refuses us.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "ladewartd/mqtt/mqtt_bridge.h"
#include "ladewartd/mqtt/mqtt_library.h"

namespace ladewartd {
namespace {

using mqtt_library::keep_connect_properties;
using mqtt_library::kKeepAliveSeconds;
using mqtt_library::kStopFlush;
using mqtt_library::without_stop;

// How long one mosquitto_loop() call may wait for the socket. Publishes and
// stop() wake it early (libmosquitto writes to its own wake-up pipe); only a
// connection attempt still in progress holds up a stop for this long.
constexpr int kLoopWaitMs = 1000;

}  // namespace

void MqttBridge::run_network(std::stop_token stop) {
  bool need_connect = true;
  while (!stop.stop_requested()) {
    if (need_connect) {
      // Non-blocking: the TCP connect, the TLS handshake and the CONNACK all
      // complete inside mosquitto_loop(). Only the name lookup blocks.
      errno = 0;
      const int rc = mosquitto_connect_async(mosq_, endpoint_->host.c_str(), endpoint_->port,
                                             kKeepAliveSeconds);
      if (rc != MOSQ_ERR_SUCCESS) {
        const std::string reason = describe(rc, errno);
        if (stopping()) break;
        connection_lost(reason);
        if (!wait_to_retry(stop)) break;
        continue;
      }
      need_connect = false;
    }
    errno = 0;
    const int rc = mosquitto_loop(mosq_, kLoopWaitMs, 1);
    {
      // While the press thread is busy with a press, the commands behind
      // it are told at their deadline, not once the box answers again.
      core::MutexLock lock(mu_);
      expire_presses_locked();
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      note_if_steady();
      continue;
    }
    const std::string reason = describe(rc, errno);
    // After stop()'s DISCONNECT the loop ends as after a loss; it is none.
    if (stopping()) break;
    connection_lost(reason);
    need_connect = true;
    if (!wait_to_retry(stop)) break;
  }
  // stop() has queued "offline" and the DISCONNECT: let them go out, within
  // a bound. Without them there is nothing worth waiting for; a connection
  // still being made ends with mosquitto_destroy(), and if the broker had
  // taken it already, it sends the last will.
  bool flush = false;
  {
    core::MutexLock lock(mu_);
    flush = disconnect_sent_;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopFlush;
  while (flush && std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) break;
  }
  core::MutexLock lock(mu_);
  connected_ = false;
  listening_ = false;
}

// libmosquitto reports a failing system call as MOSQ_ERR_ERRNO and leaves
// the detail in errno; the detail of a TLS failure (OpenSSL's reason, such
// as "certificate verify failed") reaches only its log callback.
std::string MqttBridge::describe(int code, int saved_errno) {
  if (code == MOSQ_ERR_ERRNO && saved_errno != 0) return std::strerror(saved_errno);
  std::string text = without_stop(mosquitto_strerror(code));
  core::MutexLock lock(library_error_mu_);
  if (code == MOSQ_ERR_TLS && !library_error_.empty()) text += " (" + library_error_ + ")";
  library_error_.clear();
  return text;
}

void MqttBridge::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* bridge = static_cast<MqttBridge*>(self);
  core::MutexLock lock(bridge->library_error_mu_);
  bridge->library_error_ = text;
}

bool MqttBridge::stopping() const {
  core::MutexLock lock(mu_);
  return stopping_;
}

bool MqttBridge::wait_to_retry(std::stop_token stop) {
  if (std::exchange(retry_at_once_, false)) return !stop.stop_requested();
  const std::chrono::milliseconds wait = retry_;
  retry_ = std::min(retry_ * 2, kMaxRetry);
  core::MutexLock lock(mu_);
  // Nothing but stop ends the wait early.
  changed_.wait_for(lock.unique(), stop, wait, [] { return false; });
  return !stop.stop_requested();
}

void MqttBridge::note_loss(const std::string& reason) {
  if (outage_) return;
  outage_ = true;
  core::log::error(
      "mqtt: " +
      std::string(ever_connected_ ? "lost the broker at " : "cannot reach the broker at ") +
      mqtt_where(*endpoint_) + ": " + reason + "; trying again");
}

void MqttBridge::note_if_steady() {
  if (connected_at_) note_if_steady_since(*connected_at_, std::chrono::steady_clock::now());
}

void MqttBridge::note_if_steady_since(std::chrono::steady_clock::time_point since,
                                      std::chrono::steady_clock::time_point now) {
  if (now - since < kSteadyConnection) return;
  retry_ = settings_.first_retry;
  short_lived_ = 0;
  if (std::exchange(bounced_, false)) {
    core::log::info("mqtt: the connection to the broker at " + mqtt_where(*endpoint_) +
                    " has held for " + std::to_string(kSteadyConnection.count()) + "s again");
  }
}

void MqttBridge::connection_lost(const std::string& reason) {
  const auto now = std::chrono::steady_clock::now();
  const std::optional<std::chrono::steady_clock::time_point> since =
      std::exchange(connected_at_, std::nullopt);
  if (!since) {
    // An attempt that failed: the broker is away, not taken by someone else.
    short_lived_ = 0;
    note_loss(reason);
    return;
  }
  if (now - *since >= kSteadyConnection) {
    note_if_steady_since(*since, now);
    note_loss(reason);
    return;
  }
  // Accepted, then taken away within moments. The back-off goes on
  // growing: coming back at once would take the id back from the other
  // client, which would do the same a moment later. (mosquitto closes the
  // connection it hands over without telling why, so the cause is a guess,
  // made only the second time in a row: once may be a broker going down.)
  ++short_lived_;
  if (short_lived_ < 2) {
    note_loss(reason);
    return;
  }
  outage_ = true;  // no line for each round
  if (std::exchange(bounced_, true)) return;
  core::log::error(
      "mqtt: the broker at " + mqtt_where(*endpoint_) +
      " keeps ending our connection right after accepting it; likely cause: another client with "
      "the client id " +
      core::quote(settings_.client_id) +
      ", such as a second ladewartd for this box; trying again, waiting longer each time (up to " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kMaxRetry).count()) + "s)");
}

void MqttBridge::on_connect(mosquitto*, void* self, int code) {
  static_cast<MqttBridge*>(self)->connected_to_broker(code);
}

void MqttBridge::on_disconnect(mosquitto*, void* self, int) {
  auto* bridge = static_cast<MqttBridge*>(self);
  {
    core::MutexLock lock(bridge->mu_);
    bridge->connected_ = false;
    bridge->listening_ = false;
  }
  {
    core::MutexLock lock(bridge->goodbye_mu_);
    bridge->goodbye_lost_ = true;
  }
  bridge->goodbye_cv_.notify_all();
}

void MqttBridge::connected_to_broker(int code) {
  if (code != 0 && protocol_ == MQTT_PROTOCOL_V5 &&
      (code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || code == CONNACK_REFUSED_PROTOCOL_VERSION)) {
    // An older broker: speak 3.1.1 from the next attempt on, at once.
    protocol_ = MQTT_PROTOCOL_V311;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
    // 3.1.1 has no properties (libmosquitto refuses to connect with any),
    // and no way to tell the broker a limit: the payload check is all.
    keep_connect_properties(mosq_, nullptr);
    retry_at_once_ = true;
    outage_ = true;  // this line says it all; no "cannot reach" besides
    core::log::error("mqtt: the broker at " + mqtt_where(*endpoint_) +
                     " speaks MQTT 3.1.1 only; a command published there as retained while the "
                     "service is connected is pressed once (only its stored copy is dropped)");
    return;
  }
  if (code != 0) {
    // Wrong user or password, a refused client id: it will not mend by
    // itself, but the broker's configuration may change; keep trying.
    if (!refusal_logged_) {
      refusal_logged_ = true;
      outage_ = true;
      core::log::error(
          "mqtt: the broker at " + mqtt_where(*endpoint_) + " refused the connection: " +
          without_stop(protocol_ == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(code)
                                                     : mosquitto_connack_string(code)));
    }
    return;
  }
  // The wait goes back to its first value only once this connection has
  // held (note_if_steady): a broker that takes it away at once must not
  // see us back every second.
  connected_at_ = std::chrono::steady_clock::now();
  if (!bounced_ && (outage_ || !ever_connected_)) {
    core::log::info(
        "mqtt: " + std::string(ever_connected_ ? "connected again to " : "connected to ") +
        "the broker at " + mqtt_where(*endpoint_));
  }
  outage_ = false;
  refusal_logged_ = false;
  ever_connected_ = true;

  core::MutexLock lock(mu_);
  connected_ = true;
  listening_ = false;
  unacknowledged_subscriptions_.clear();
  if (stopping_) {
    // Accepted while stop() is under way: stop() says goodbye if it still
    // finds the connection, and otherwise the broker's will does.
    return;
  }
  publish_locked(topics_.availability, "online", true);
  // A retained command must never press: the broker would hand it over
  // again at every connection. It marks the copy it stores and sends later;
  // the copy it forwards live loses the mark, unless (MQTT 5) the
  // subscription asks for it to be kept as published.
  const int keep_retain = protocol_ == MQTT_PROTOCOL_V5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
  const std::pair<const std::string*, int> topics[] = {{&topics_.command, keep_retain},
                                                       {&topics_.modus_set, keep_retain},
                                                       {&topics_.ha_status, 0},
                                                       {&topics_.discovery_status, 0}};
  for (const auto& [topic, options] : topics) {
    if (topic->empty()) continue;
    int mid = 0;
    if (int rc = mosquitto_subscribe_v5(mosq_, &mid, topic->c_str(), 1, options, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      core::log::error("mqtt: cannot subscribe to " + *topic + ": " + mosquitto_strerror(rc));
    } else {
      unacknowledged_subscriptions_.push_back(mid);
    }
  }
  listening_ = unacknowledged_subscriptions_.empty();
  publish_discovery_locked();
  if (last_) publish_state_locked();
  if (box_readable_) publish_box_locked();
}

}  // namespace ladewartd
