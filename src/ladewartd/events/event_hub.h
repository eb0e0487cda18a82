#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/http/http_message.h"
#include "ladewartd/state/observer.h"

namespace ladewartd {

// What the state event says besides the kept state: whether the service's
// browser runs, and how MQTT stands ("connected", "disconnected", "off"
// when the service speaks none).
struct ServiceHealth {
  bool browser_warm = false;
  std::string_view mqtt = "off";

  bool operator==(const ServiceHealth&) const = default;
};

// The data line of a state event: {"status":"Charging"|null,"modus":...,
// "read_at":"2026-12-17T08:00:00Z"|null,"charging_allowed":true|false|null,
// "error":"..."|null,"browser_warm":true,"mqtt":"connected"}. One line of
// JSON; text that is not UTF-8 is replaced, never an error.
std::string state_event_data(const StateSnapshot& state, const ServiceHealth& health);
// The data line of a press event: {"button":"start","route":"page",
// "ok":true,"error":null|"...","at":"...Z"}.
std::string press_event_data(const PressRecord& press);
// One Server-Sent Event: "event: NAME\nid: ID\ndata: DATA\n\n". `data` is
// one line.
std::string sse_event(std::string_view name, std::uint64_t id, std::string_view data);

// The live events of GET /events: a ServiceObserver that hands each state
// change and each press to every open stream, as Server-Sent Events.
//
// Each stream has a small queue of its own, filled by the observer calls
// (which never wait: they serialise the event once and append it) and
// emptied by the server's connection thread through BodyStream::next(). A
// stream whose client does not keep up is ended, never waited for: when an
// event has waited in its queue longer than `stall`, or its queue is full.
// Once an event has been handed to the server, the server watches what the
// client takes of it (HttpLimits::stream_stall) and tells the stream when
// it closes the connection for that (BodyStream::stalled). Either way the
// stream counts once in streams_dropped(). Events carry ids from one
// counter, in the order the observer was told.
//
// Any thread may call every method; the observer calls come from the job
// queue's worker. Streams may outlive the hub: stop() (and the destructor)
// ends them, and an ended stream no longer touches the hub.
class EventHub : public ServiceObserver {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::size_t max_streams = 16;
    std::size_t queue_events = 32;  // per stream
    std::chrono::nanoseconds stall{std::chrono::seconds(5)};
    // A comment line after this long without an event, so that proxies and
    // the client's own time-outs see a live connection.
    std::chrono::nanoseconds keep_alive{std::chrono::seconds(15)};
    // How often a quiet stream asks whether its client is still there: one
    // that has gone would otherwise hold its place until the next write.
    std::chrono::nanoseconds presence_check{std::chrono::seconds(1)};
  };

  // `health` is asked whenever a state event is made (on the worker and in
  // open()): it must be quick and safe from any thread. `now` is the clock
  // the stall is measured by (tests step their own).
  EventHub(Settings settings, std::function<ServiceHealth()> health,
           std::function<Clock::time_point()> now = Clock::now);
  ~EventHub() override;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new stream that begins with the state as last told; an error when
  // max_streams are open ("too many event streams"), or after stop() ("the
  // service is shutting down", ErrorKind::kCanceled). `client_present` (may
  // be empty) is asked on the thread that calls next(): false ends the
  // stream.
  core::Result<std::shared_ptr<BodyStream>> open(std::function<bool()> client_present = nullptr);

  void state_changed(const StateSnapshot& now) override;
  void pressed(const PressRecord& press) override;
  // Sends the last state again when the health changed since it was last
  // sent; nothing otherwise. For a schedule that looks now and then.
  void health_may_have_changed();

  // Ends every stream; open() refuses from now on. Harmless twice.
  void stop();

  // Streams open now (not ended, still held by someone).
  std::size_t streams();
  // Streams ended because their client did not keep up, each once,
  // whether the hub or the server found it out.
  std::uint64_t streams_dropped() const;
  // Waits until a stream is open; false when `stop` came first.
  bool wait_for_streams(std::stop_token stop);

  class Stream;  // in the .cc

 private:
  // Appends the event to every open stream; the caller holds mu_.
  void publish_locked(std::string_view name, std::string_view data) REQUIRES(mu_);
  // Drops the streams no one holds any more; the caller holds mu_.
  void prune_locked() REQUIRES(mu_);

  const Settings settings_;
  const std::function<ServiceHealth()> health_;
  const std::function<Clock::time_point()> now_;

  // The streams dropped; shared with them, since the server may drop one
  // (BodyStream::stalled) at any time, the hub gone or not.
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  mutable core::Mutex mu_;
  std::condition_variable_any opened_;  // a stream opened
  std::vector<std::weak_ptr<Stream>> streams_ GUARDED_BY(mu_);
  // As last told; the empty one before the first.
  StateSnapshot last_state_ GUARDED_BY(mu_);
  ServiceHealth last_health_ GUARDED_BY(mu_);  // as in the last state event made
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace ladewartd
