#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/mqtt/mqtt_messages.h"
#include "ladewartd/mqtt/mqtt_settings.h"
#include "ladewartd/state/observer.h"
#include "ladewartd/state/wallbox_state.h"

struct mosquitto;
struct mosquitto_message;

namespace ladewartd {

// The service's MQTT connection: libmosquitto's loop, the reconnects and the
// presses. What it says and how it reads what it is told are in
// mqtt_messages.h; where it connects to, in mqtt_settings.h.
//
// It publishes the box's state under P (P/status, P/modus, P/state,
// P/charging_allowed, all retained), its own availability (P/availability,
// "online"/"offline", the last will set to "offline") and the box's (P/box),
// Home Assistant's discovery configs under D,
// and takes presses from P/command and P/modus/set, answering each on
// P/command/result.
//
// Threads: the bridge owns two. The network thread runs libmosquitto's loop
// (connects, reconnects on its own schedule, runs the callbacks); the press
// thread calls `press` for the commands that arrived, one at a time, in
// order of arrival, so a press that takes its 30 s never stalls the network.
// Every public method is safe from any thread and none waits for the
// network; only stop() waits, for the threads to end (a press that is
// running finishes first).
//
// libmosquitto sets SIGPIPE to SIG_IGN for the whole process when it first
// connects (it writes to its sockets with write(2)); ladewartd ignores
// SIGPIPE anyway, and the browser launch restores the default for its
// children.
//
// `press` is called on the press thread and blocks until the press ran; it
// must stay callable until stop() returned. A result that is ready while the
// broker is away is not kept: the caller who sent the command was told
// nothing either way, and the state topics show what the press did.
//
// Every command has its deadline from its arrival (settings.press_bound):
// one still waiting then is dropped, answered on P/command/result with the
// reason, and counted (presses_expired). `press` gets that deadline and
// must not start the press after it; it calls `starting` just before the
// press begins, so that the bridge can tell a command dropped unpressed
// from one that failed at the box.
class MqttBridge : public ServiceObserver {
 public:
  using Press = std::function<core::Status(std::string_view command,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::function<bool()> starting)>;

  // The largest packet the broker may send us (MQTT 5's Maximum Packet
  // Size, told on CONNECT); it drops larger messages for us. A command is a
  // word on a short topic; a few KiB leave room for long prefixes.
  static constexpr std::size_t kMaxPacket = 4096;
  // Commands that may wait for the press thread; more are refused.
  static constexpr std::size_t kMaxPendingPresses = 16;
  // A read with the same words is published anyway after this many reads,
  // so a retained message the broker lost comes back.
  static constexpr int kRepublishEvery = 10;
  static constexpr std::chrono::milliseconds kMaxRetry{60'000};
  // A connection that held this long shows the broker is fine with us: the
  // next loss is retried after settings.first_retry again. One taken away
  // sooner leaves the wait growing.
  static constexpr std::chrono::seconds kSteadyConnection{30};

  MqttBridge(MqttSettings settings, Press press);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Starts both threads and returns at once. An unreachable broker is not an
  // error: the network thread keeps trying. Settings that can never work (a
  // bad URL, an unreadable CA file) are logged, and the bridge stays
  // disconnected. Call once.
  void start();
  // Publishes "offline" on P/availability, disconnects cleanly and joins the
  // threads. A press that is running finishes first (its result still goes
  // out); commands still waiting are dropped. Sending the goodbye waits at
  // most a couple of seconds for a broker that stalls. Harmless twice, and
  // before start().
  void stop();

  // Called after every successful read of both words (from the job queue's
  // worker). Publishes when the words or whether charging is allowed
  // changed, or kRepublishEvery reads passed; while disconnected only
  // remembers the state for the next connection. P/box becomes "online".
  void state_read(const WallboxState& state);
  // Called after every read that failed or found no words: P/box becomes
  // "offline", and the kept words stay published.
  void read_failed();
  // As an observer of the service: state_read() or read_failed().
  void read(const std::optional<WallboxState>& found) override;

  bool connected() const;
  // Connected, and the broker has acknowledged every subscription made on
  // this connection: a command published from now on reaches the bridge.
  // (One published before is lost, as for any subscriber; the broker keeps
  // no commands.)
  bool listening() const;
  // Messages handed to libmosquitto for sending.
  std::uint64_t messages_published() const { return published_.load(); }
  // Messages that arrived on a subscribed topic, dropped ones included.
  std::uint64_t messages_received() const { return received_.load(); }
  // Commands dropped unpressed because their deadline passed.
  std::uint64_t presses_expired() const { return expired_.load(); }
  // Commands waiting for the press thread (not the one it is pressing).
  std::size_t presses_waiting() const;

 private:
  void run_network(std::stop_token stop);
  void run_presses(std::stop_token stop);
  // Waits retry_ (and doubles it) or until `stop`; false when stopped.
  bool wait_to_retry(std::stop_token stop);
  void note_loss(const std::string& reason);
  // After a failed attempt or a lost connection: the log line (once per
  // outage) and the back-off.
  void connection_lost(const std::string& reason);
  // Once the connection has held kSteadyConnection: the back-off starts
  // over.
  void note_if_steady();
  void note_if_steady_since(std::chrono::steady_clock::time_point since,
                            std::chrono::steady_clock::time_point now);
  bool stopping() const;

  // libmosquitto's callbacks, on the network thread.
  static void on_connect(mosquitto* mosq, void* self, int code);
  static void on_disconnect(mosquitto* mosq, void* self, int code);
  static void on_message(mosquitto* mosq, void* self, const mosquitto_message* message);
  // Any thread that calls into libmosquitto, possibly with mu_ held.
  static void on_log(mosquitto* mosq, void* self, int level, const char* text);
  static void on_publish(mosquitto* mosq, void* self, int mid);
  static void on_subscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
  void say_goodbye();
  std::string describe(int code, int saved_errno);
  void connected_to_broker(int code);
  void message_arrived(const mosquitto_message& message);
  void queue_press(std::string command);
  // Drops the waiting commands whose deadline has passed; the caller holds mu_.
  void expire_presses_locked() REQUIRES(mu_);
  // Answers and counts a command dropped unpressed at its deadline.
  void report_expired_locked(const std::string& command, const core::Error& why) REQUIRES(mu_);

  // These publish only while connected_; the caller holds mu_. The message
  // id, or -1 when nothing was sent.
  int publish_locked(const std::string& topic, const std::string& payload, bool retain, int qos = 1)
      REQUIRES(mu_);
  void publish_state_locked() REQUIRES(mu_);
  void publish_box_locked() REQUIRES(mu_);
  void publish_discovery_locked() REQUIRES(mu_);

  const MqttSettings settings_;
  const Press press_;
  const MqttTopics topics_;
  // The reason a command dropped at its deadline is given, worded as the
  // job queue words it for an HTTP press.
  const core::Error expired_error_;
  std::optional<MqttEndpoint> endpoint_;  // empty when the URL is unusable
  mosquitto* mosq_ = nullptr;             // null when it could not be set up; the destructor
                                          // destroys it once both threads have ended

  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> expired_{0};

  // Only the network thread (and its callbacks) touch these:
  std::chrono::milliseconds retry_;  // the next wait after a failure
  bool outage_ = false;              // the loss has been logged; the return is not yet
  bool refusal_logged_ = false;      // this outage's refused CONNACK has been logged
  bool ever_connected_ = false;
  // When the broker accepted the connection now up; none while down.
  std::optional<std::chrono::steady_clock::time_point> connected_at_;
  int short_lived_ = 0;      // accepted connections in a row that ended before kSteadyConnection
  bool bounced_ = false;     // the broker keeps taking the connection away; logged once
  int protocol_;  // MQTT 5 until a broker refuses it, then 3.1.1
  bool retry_at_once_ = false;  // the next attempt without a wait (a new protocol to try)

  // Serialises start() and stop(): the threads are started and joined there.
  core::Mutex stop_mu_;

  // The last error libmosquitto logged; a lock of its own, as the log
  // callback may run inside a call made with mu_ held.
  core::Mutex library_error_mu_;
  std::string library_error_ GUARDED_BY(library_error_mu_);

  // stop() waits for the broker to confirm "offline" before it disconnects.
  // A lock of its own: on_publish must not wait for mu_.
  core::Mutex goodbye_mu_;
  std::condition_variable goodbye_cv_;
  // stop() is waiting: keep the confirmed ids.
  bool goodbye_collecting_ GUARDED_BY(goodbye_mu_) = false;
  std::vector<int> goodbye_acked_ GUARDED_BY(goodbye_mu_);  // ids the broker confirmed meanwhile
  bool goodbye_lost_ GUARDED_BY(goodbye_mu_) = false;       // the connection ended meanwhile

  mutable core::Mutex mu_;
  std::condition_variable_any changed_;  // a press queued, stop
  struct Words {
    std::string status;
    std::string modus;
    std::optional<bool> charging_allowed;
    bool operator==(const Words&) const = default;
  };
  // CONNACK accepted and the connection not lost since.
  bool connected_ GUARDED_BY(mu_) = false;
  // Their message ids, this connection.
  std::vector<int> unacknowledged_subscriptions_ GUARDED_BY(mu_);
  bool listening_ GUARDED_BY(mu_) = false;  // see listening()
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // stop() queued "offline" and a DISCONNECT.
  bool disconnect_sent_ GUARDED_BY(mu_) = false;
  std::optional<WallboxState> last_ GUARDED_BY(mu_);  // the last state read
  // The words last published; none yet.
  std::optional<Words> published_words_ GUARDED_BY(mu_);
  bool state_pending_ GUARDED_BY(mu_) = false;  // last_ not yet published
  int reads_since_publish_ GUARDED_BY(mu_) = 0;
  // Whether the latest read found the words; none before one.
  std::optional<bool> box_readable_ GUARDED_BY(mu_);
  struct Waiting {
    std::string command;  // the button
    std::chrono::steady_clock::time_point deadline;  // arrival + press_bound
  };
  // Commands waiting for the press thread, oldest first.
  std::deque<Waiting> presses_ GUARDED_BY(mu_);

  // Last: they stop and join before the members they use go away. The press
  // thread goes first so that no result is published after the DISCONNECT.
  std::jthread network_;
  std::jthread presser_;
};

}  // namespace ladewartd
