// The MQTT bridge's setup, start and stop (with the goodbye), what it is
// told by the service, and its publishing. The connection and its
// reconnects are in mqtt_connection.cc, the presses in mqtt_presses.cc.
#include "ladewartd/mqtt/mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "ladewartd/mqtt/mqtt_library.h"
#include "wallbox/jobs.h"

namespace ladewartd {
namespace {

using mqtt_library::keep_connect_properties;
using mqtt_library::kStopFlush;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttBridge::MqttBridge(MqttSettings settings, Press press)
    : settings_(std::move(settings)),
      press_(std::move(press)),
      topics_(settings_),
      expired_error_(wallbox::timed_out(settings_.press_bound).text() +
                         " while waiting for the jobs before it",
                     core::ErrorKind::kDeadlineExceeded),
      retry_(settings_.first_retry),
      protocol_(MQTT_PROTOCOL_V5) {
  init_library();
  core::Result<MqttEndpoint> endpoint = parse_mqtt_url(settings_.url);
  if (!endpoint) {
    core::log::error("mqtt: " + endpoint.error().text());
    return;
  }
  endpoint_ = *endpoint;

  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    core::log::error(std::string("mqtt: cannot set up the client: ") + std::strerror(errno));
    return;
  }
  const auto give_up = [this](std::string_view what, int code) {
    core::log::error("mqtt: " + std::string(what) + ": " + mosquitto_strerror(code));
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  };
  // Publishing from the job worker and the press thread while the network
  // thread runs the loop: libmosquitto then guards its state with its locks.
  mosquitto_threaded_set(mosq_, true);
  // MQTT 5 first: only there can a subscriber tell a command published as
  // retained while we are connected from a live one (see connected_to_broker).
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
  // libmosquitto reads a whole packet into memory before anyone sees it;
  // only the broker, told on CONNECT, can keep a huge one away.
  mosquitto_property* properties = nullptr;
  int packet_rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                               static_cast<std::uint32_t>(kMaxPacket));
  if (packet_rc == MOSQ_ERR_SUCCESS) packet_rc = keep_connect_properties(mosq_, properties);
  mosquitto_property_free_all(&properties);
  if (packet_rc != MOSQ_ERR_SUCCESS) {
    give_up("cannot set the maximum packet size", packet_rc);
    return;
  }
  mosquitto_connect_callback_set(mosq_, &MqttBridge::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttBridge::on_disconnect);
  mosquitto_message_callback_set(mosq_, &MqttBridge::on_message);
  mosquitto_log_callback_set(mosq_, &MqttBridge::on_log);
  mosquitto_publish_callback_set(mosq_, &MqttBridge::on_publish);
  mosquitto_subscribe_callback_set(mosq_, &MqttBridge::on_subscribe);
  // The broker publishes this when our connection dies without a DISCONNECT.
  if (int rc = mosquitto_will_set(mosq_, topics_.availability.c_str(), 7, "offline", 1, true);
      rc != MOSQ_ERR_SUCCESS) {
    give_up("cannot set the last will", rc);
    return;
  }
  if (!settings_.user.empty()) {
    if (int rc = mosquitto_username_pw_set(
            mosq_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str());
        rc != MOSQ_ERR_SUCCESS) {
      give_up("cannot set the user", rc);
      return;
    }
  }
  if (endpoint_->tls) {
    // Either way the broker's name is checked against its certificate.
    const int rc = settings_.ca_file.empty()
                       ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                       : mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr,
                                           nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      give_up(settings_.ca_file.empty()
                  ? "cannot use the system's CA store"
                  : "cannot use the CA file " + core::quote(settings_.ca_file),
              rc);
      return;
    }
  }
}

MqttBridge::~MqttBridge() {
  stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttBridge::start() {
  core::MutexLock stop_lock(stop_mu_);
  {
    core::MutexLock lock(mu_);
    if (started_ || stopping_ || mosq_ == nullptr) return;
    started_ = true;
  }
  presser_ = std::jthread([this](std::stop_token stop) { run_presses(stop); });
  network_ = std::jthread([this](std::stop_token stop) { run_network(stop); });
}

void MqttBridge::stop() {
  core::MutexLock stop_lock(stop_mu_);
  std::size_t dropped = 0;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;  // from now on no command is queued
    dropped = presses_.size();
    presses_.clear();
  }
  if (dropped > 0) {
    core::log::error("mqtt: stopping: dropped " + std::to_string(dropped) +
                     " command(s) that had not been pressed yet");
  }
  // A press that is running finishes and its result still goes out; the
  // waiting ones are dropped: they have not touched the box.
  if (presser_.joinable()) {
    presser_.request_stop();
    presser_.join();
  }
  say_goodbye();
  if (network_.joinable()) {
    network_.request_stop();
    network_.join();
  }
}

// "offline", and once the broker has confirmed it, the DISCONNECT. Closing
// right after the PUBLISH is not enough: mosquitto, finding the socket gone
// while it still answers, treats the connection as lost and sends the last
// will as well, a second "offline".
void MqttBridge::say_goodbye() {
  {
    core::MutexLock lock(goodbye_mu_);
    goodbye_acked_.clear();
    goodbye_collecting_ = true;
    goodbye_lost_ = false;
  }
  int mid = -1;
  {
    core::MutexLock lock(mu_);
    if (connected_) mid = publish_locked(topics_.availability, "offline", true);
  }
  {
    core::MutexLock lock(goodbye_mu_);
    if (mid >= 0) {
      goodbye_cv_.wait_for(lock.unique(), kStopFlush, [&] {
        goodbye_mu_.assert_held();
        return goodbye_lost_ ||
               std::find(goodbye_acked_.begin(), goodbye_acked_.end(), mid) != goodbye_acked_.end();
      });
    }
    goodbye_collecting_ = false;
  }
  core::MutexLock lock(mu_);
  if (connected_) disconnect_sent_ = mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS;
}

void MqttBridge::on_publish(mosquitto*, void* self, int mid) {
  auto* bridge = static_cast<MqttBridge*>(self);
  {
    core::MutexLock lock(bridge->goodbye_mu_);
    if (!bridge->goodbye_collecting_) return;
    bridge->goodbye_acked_.push_back(mid);
  }
  bridge->goodbye_cv_.notify_all();
}

bool MqttBridge::connected() const {
  core::MutexLock lock(mu_);
  return connected_;
}

bool MqttBridge::listening() const {
  core::MutexLock lock(mu_);
  return listening_;
}

// On the loop's thread, as the connect callback is, so that it always
// finds the message ids that callback noted.
void MqttBridge::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* bridge = static_cast<MqttBridge*>(self);
  core::MutexLock lock(bridge->mu_);
  std::erase(bridge->unacknowledged_subscriptions_, mid);
  bridge->listening_ = bridge->connected_ && bridge->unacknowledged_subscriptions_.empty();
}

void MqttBridge::state_read(const WallboxState& state) {
  core::MutexLock lock(mu_);
  const bool changed = published_words_ != Words{state.status, state.modus, state.charging_allowed};
  last_ = state;
  ++reads_since_publish_;
  if (changed || reads_since_publish_ >= kRepublishEvery) state_pending_ = true;
  if (state_pending_ && connected_) publish_state_locked();
  // After the state: an entity that comes back shows the new word at once.
  if (box_readable_ != true) {
    box_readable_ = true;
    publish_box_locked();
  }
}

void MqttBridge::read(const std::optional<WallboxState>& found) {
  if (found) {
    state_read(*found);
  } else {
    read_failed();
  }
}

void MqttBridge::read_failed() {
  core::MutexLock lock(mu_);
  if (box_readable_ == false) return;
  box_readable_ = false;
  publish_box_locked();
}

int MqttBridge::publish_locked(const std::string& topic, const std::string& payload, bool retain,
                               int qos) {
  if (!connected_) return -1;
  int mid = -1;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc == MOSQ_ERR_SUCCESS) {
    ++published_;
    return mid;
  }
  if (rc != MOSQ_ERR_NO_CONN) {
    // NO_CONN: the connection died a moment ago; the next one publishes
    // what matters again.
    core::log::error("mqtt publish",
                     "mqtt: cannot publish on " + topic + ": " + mosquitto_strerror(rc));
  }
  return -1;
}

void MqttBridge::publish_state_locked() {
  // QoS 0: libmosquitto sends a QoS 1 message the broker had not confirmed
  // again on the next connection, after what connected_to_broker published,
  // and an old state would overwrite the new one. Every connection starts
  // with the latest state anyway, so nothing is lost.
  for (const auto& [topic, payload] : state_messages(topics_, *last_)) {
    publish_locked(topic, payload, true, 0);
  }
  published_words_ = Words{last_->status, last_->modus, last_->charging_allowed};
  reads_since_publish_ = 0;
  state_pending_ = false;
}

void MqttBridge::publish_box_locked() {
  // QoS 0 for the reason the state has it; sent on every change and on every
  // connection.
  if (box_readable_) publish_locked(topics_.box, *box_readable_ ? "online" : "offline", true, 0);
}

void MqttBridge::publish_discovery_locked() {
  for (const auto& [topic, payload] : discovery_messages(settings_)) {
    publish_locked(topic, payload, true);
  }
}

}  // namespace ladewartd
