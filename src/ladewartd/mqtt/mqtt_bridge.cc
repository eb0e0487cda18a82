#include "ladewartd/mqtt/mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "wallbox/jobs.h"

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

// A broker that hears nothing for 1.5 keep-alives drops us and sends the
// last will; libmosquitto pings in between.
constexpr int kKeepAliveSeconds = 30;
// How long one mosquitto_loop() call may wait for the socket. Publishes and
// stop() wake it early (libmosquitto writes to its own wake-up pipe); only a
// connection attempt still in progress holds up a stop for this long.
constexpr int kLoopWaitMs = 1000;
// After stop(): time for "offline" and the DISCONNECT to leave.
constexpr std::chrono::seconds kStopFlush{2};

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto 2.0 has no asynchronous connect that takes MQTT 5
// properties; mosquitto_connect_bind_v5() blocks until the TCP connection
// stands. But it keeps the properties it is given for every later connect
// (the asynchronous ones included) before it looks at the address, so one
// call with an address it refuses only keeps them. The tests show that the
// broker gets them.
int keep_connect_properties(mosquitto* mosq, const mosquitto_property* properties) {
  const int rc = mosquitto_connect_bind_v5(mosq, "", -1, kKeepAliveSeconds, nullptr, properties);
  return rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
}

// libmosquitto's texts end in a full stop; ours go on after them.
std::string without_stop(std::string text) {
  if (text.ends_with('.')) text.pop_back();
  return text;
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
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_ || stopping_ || mosq_ == nullptr) return;
    started_ = true;
  }
  presser_ = std::jthread([this](std::stop_token stop) { run_presses(stop); });
  network_ = std::jthread([this](std::stop_token stop) { run_network(stop); });
}

void MqttBridge::stop() {
  std::lock_guard stop_lock(stop_mu_);
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(goodbye_mu_);
    goodbye_acked_.clear();
    goodbye_collecting_ = true;
    goodbye_lost_ = false;
  }
  int mid = -1;
  {
    std::lock_guard lock(mu_);
    if (connected_) mid = publish_locked(topics_.availability, "offline", true);
  }
  {
    std::unique_lock lock(goodbye_mu_);
    if (mid >= 0) {
      goodbye_cv_.wait_for(lock, kStopFlush, [&] {
        return goodbye_lost_ ||
               std::find(goodbye_acked_.begin(), goodbye_acked_.end(), mid) != goodbye_acked_.end();
      });
    }
    goodbye_collecting_ = false;
  }
  std::lock_guard lock(mu_);
  if (connected_) disconnect_sent_ = mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS;
}

void MqttBridge::on_publish(mosquitto*, void* self, int mid) {
  auto* bridge = static_cast<MqttBridge*>(self);
  {
    std::lock_guard lock(bridge->goodbye_mu_);
    if (!bridge->goodbye_collecting_) return;
    bridge->goodbye_acked_.push_back(mid);
  }
  bridge->goodbye_cv_.notify_all();
}

bool MqttBridge::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

bool MqttBridge::listening() const {
  std::lock_guard lock(mu_);
  return listening_;
}

// On the loop's thread, as the connect callback is, so that it always
// finds the message ids that callback noted.
void MqttBridge::on_subscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* bridge = static_cast<MqttBridge*>(self);
  std::lock_guard lock(bridge->mu_);
  std::erase(bridge->unacknowledged_subscriptions_, mid);
  bridge->listening_ = bridge->connected_ && bridge->unacknowledged_subscriptions_.empty();
}

void MqttBridge::state_read(const WallboxState& state) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (box_readable_ == false) return;
  box_readable_ = false;
  publish_box_locked();
}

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
      std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    flush = disconnect_sent_;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopFlush;
  while (flush && std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) break;
  }
  std::lock_guard lock(mu_);
  connected_ = false;
  listening_ = false;
}

// libmosquitto reports a failing system call as MOSQ_ERR_ERRNO and leaves
// the detail in errno; the detail of a TLS failure (OpenSSL's reason, such
// as "certificate verify failed") reaches only its log callback.
std::string MqttBridge::describe(int code, int saved_errno) {
  if (code == MOSQ_ERR_ERRNO && saved_errno != 0) return std::strerror(saved_errno);
  std::string text = without_stop(mosquitto_strerror(code));
  std::lock_guard lock(library_error_mu_);
  if (code == MOSQ_ERR_TLS && !library_error_.empty()) text += " (" + library_error_ + ")";
  library_error_.clear();
  return text;
}

void MqttBridge::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* bridge = static_cast<MqttBridge*>(self);
  std::lock_guard lock(bridge->library_error_mu_);
  bridge->library_error_ = text;
}

bool MqttBridge::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool MqttBridge::wait_to_retry(std::stop_token stop) {
  if (std::exchange(retry_at_once_, false)) return !stop.stop_requested();
  const std::chrono::milliseconds wait = retry_;
  retry_ = std::min(retry_ * 2, kMaxRetry);
  std::unique_lock lock(mu_);
  // Nothing but stop ends the wait early.
  changed_.wait_for(lock, stop, wait, [] { return false; });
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
    std::lock_guard lock(bridge->mu_);
    bridge->connected_ = false;
    bridge->listening_ = false;
  }
  {
    std::lock_guard lock(bridge->goodbye_mu_);
    bridge->goodbye_lost_ = true;
  }
  bridge->goodbye_cv_.notify_all();
}

void MqttBridge::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  static_cast<MqttBridge*>(self)->message_arrived(*message);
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
      core::log::error("mqtt: the broker at " + mqtt_where(*endpoint_) +
                       " refused the connection: " +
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

  std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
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
      std::unique_lock lock(mu_);
      // wait() answers true when commands wait, even once stop was
      // requested; those must not be pressed any more.
      if (!changed_.wait(lock, stop, [this] { return !presses_.empty(); }) ||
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
    std::lock_guard lock(mu_);
    if (!pressed && !started && pressed.error().kind() == core::ErrorKind::kDeadlineExceeded) {
      // Its deadline passed behind other jobs (a read, an HTTP press).
      report_expired_locked(next.command, pressed.error());
      continue;
    }
    publish_locked(topics_.result, press_result(next.command, pressed), false);
  }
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
