#include "ladewartd/events/event_hub.h"

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ladewartd/state/wallbox_state.h"

namespace ladewartd {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// An error text may carry bytes from the box's page; a page that sends
// something other than UTF-8 must not cost the event.
std::string one_line(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string state_event_data(const StateSnapshot& state, const ServiceHealth& health) {
  Json body;
  body["status"] = or_null(state.status);
  body["modus"] = or_null(state.modus);
  body["read_at"] = state.read_at ? Json(utc_stamp(*state.read_at)) : Json(nullptr);
  body["charging_allowed"] = or_null(state.charging_allowed);
  body["error"] = text_or_null(state.last_error);
  body["browser_warm"] = health.browser_warm;
  body["mqtt"] = std::string(health.mqtt);
  return one_line(body);
}

std::string press_event_data(const PressRecord& press) {
  Json body;
  body["button"] = press.button;
  body["route"] = std::string(route_name(press.route));
  body["ok"] = press.went_through;
  body["error"] = text_or_null(press.error);
  body["at"] = utc_stamp(press.at);
  return one_line(body);
}

std::string sse_event(std::string_view name, std::uint64_t id, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 32);
  out += "event: ";
  out += name;
  out += "\nid: ";
  out += std::to_string(id);
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// One client's stream: the events it has not taken yet, oldest first, each
// with the time it was queued. The hub appends (under its own lock, then
// this one's); the server's connection thread takes.
class EventHub::Stream : public BodyStream {
 public:
  Stream(const Settings& settings, std::function<bool()> client_present,
         std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : keep_alive_(settings.keep_alive),
        presence_check_(settings.presence_check),
        client_present_(std::move(client_present)),
        dropped_(std::move(dropped)) {}

  // Appends `event`, or ends the stream when its client has fallen behind:
  // the oldest event has waited `stall` already, or `capacity` wait.
  void push(std::string event, Clock::time_point now, std::size_t capacity,
            std::chrono::nanoseconds stall) {
    {
      core::MutexLock lock(mu_);
      if (ended_) return;
      if (queue_.size() >= capacity ||
          (!queue_.empty() && now - queue_.front().queued_at >= stall)) {
        drop_locked();
      } else {
        queue_.push_back(Queued{std::move(event), now});
      }
    }
    cv_.notify_all();
  }

  // The server found the client not taking what it was sent.
  void stalled() override {
    {
      core::MutexLock lock(mu_);
      if (!ended_) drop_locked();
    }
    cv_.notify_all();
  }

  std::optional<std::string> next() override {
    core::MutexLock lock(mu_);
    const Clock::time_point quiet_until = Clock::now() + keep_alive_;
    for (;;) {
      const Clock::time_point until = std::min(quiet_until, Clock::now() + presence_check_);
      if (cv_.wait_until(lock.unique(), until, [this] {
            mu_.assert_held();
            return ended_ || !queue_.empty();
          })) {
        break;
      }
      // The comment line keeps a quiet connection visibly alive; the
      // client ignores it.
      if (Clock::now() >= quiet_until) return std::string(": keep-alive\n\n");
      if (client_present_ && !client_present_()) {
        ended_ = true;
        queue_.clear();
      }
    }
    if (ended_) return std::nullopt;
    std::string event = std::move(queue_.front().text);
    queue_.pop_front();
    return event;
  }

  void end() override {
    {
      core::MutexLock lock(mu_);
      ended_ = true;
      queue_.clear();
    }
    cv_.notify_all();
  }

 private:
  struct Queued {
    std::string text;
    Clock::time_point queued_at;
  };

  // Ends the stream for a client that fell behind, and counts it; the
  // caller holds mu_ and has seen it not ended yet, so each stream counts
  // once, whoever noticed first.
  void drop_locked() REQUIRES(mu_) {
    ended_ = true;
    queue_.clear();
    dropped_->fetch_add(1);
  }

  const std::chrono::nanoseconds keep_alive_;
  const std::chrono::nanoseconds presence_check_;
  const std::function<bool()> client_present_;
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

EventHub::EventHub(Settings settings, std::function<ServiceHealth()> health,
                   std::function<Clock::time_point()> now)
    : settings_(settings), health_(std::move(health)), now_(std::move(now)) {}

EventHub::~EventHub() { stop(); }

core::Result<std::shared_ptr<BodyStream>> EventHub::open(std::function<bool()> client_present) {
  // Asked before the lock: the health may take locks of its own (MQTT's).
  const ServiceHealth health = health_ ? health_() : ServiceHealth{};
  std::shared_ptr<Stream> stream;
  {
    core::MutexLock lock(mu_);
    prune_locked();
    // A client told "too many" while the service stops would wait and come
    // back to a service that is not there; it is told what is going on.
    if (stopped_) {
      return core::fail(core::Error("the service is shutting down", core::ErrorKind::kCanceled));
    }
    if (streams_.size() >= settings_.max_streams) return core::fail("too many event streams");
    stream = std::make_shared<Stream>(settings_, std::move(client_present), dropped_);
    // Under the lock: no change told meanwhile can come before this state
    // or be missing after it.
    stream->push(sse_event("state", next_id_++, state_event_data(last_state_, health)), now_(),
                 settings_.queue_events, settings_.stall);
    streams_.push_back(stream);
  }
  opened_.notify_all();
  return std::shared_ptr<BodyStream>(std::move(stream));
}

void EventHub::state_changed(const StateSnapshot& now) {
  const ServiceHealth health = health_ ? health_() : ServiceHealth{};
  core::MutexLock lock(mu_);
  last_state_ = now;
  last_health_ = health;
  publish_locked("state", state_event_data(now, health));
}

void EventHub::pressed(const PressRecord& press) {
  core::MutexLock lock(mu_);
  publish_locked("press", press_event_data(press));
}

void EventHub::health_may_have_changed() {
  const ServiceHealth health = health_ ? health_() : ServiceHealth{};
  core::MutexLock lock(mu_);
  if (health == last_health_) return;
  last_health_ = health;
  publish_locked("state", state_event_data(last_state_, health));
}

void EventHub::publish_locked(std::string_view name, std::string_view data) {
  prune_locked();
  if (streams_.empty()) return;
  const std::string event = sse_event(name, next_id_++, data);
  const Clock::time_point now = now_();
  for (const std::weak_ptr<Stream>& held : streams_) {
    std::shared_ptr<Stream> stream = held.lock();
    if (stream) stream->push(event, now, settings_.queue_events, settings_.stall);
  }
}

void EventHub::prune_locked() {
  std::erase_if(streams_, [](const std::weak_ptr<Stream>& held) { return held.expired(); });
}

void EventHub::stop() {
  std::vector<std::shared_ptr<Stream>> open;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    for (const std::weak_ptr<Stream>& held : streams_) {
      if (std::shared_ptr<Stream> stream = held.lock()) open.push_back(std::move(stream));
    }
    streams_.clear();
  }
  opened_.notify_all();
  for (const std::shared_ptr<Stream>& stream : open) stream->end();
}

std::size_t EventHub::streams() {
  core::MutexLock lock(mu_);
  prune_locked();
  return streams_.size();
}

std::uint64_t EventHub::streams_dropped() const { return dropped_->load(); }

bool EventHub::wait_for_streams(std::stop_token stop) {
  core::MutexLock lock(mu_);
  opened_.wait(lock.unique(), stop, [this] {
    mu_.assert_held();
    prune_locked();
    return stopped_ || !streams_.empty();
  });
  return !stopped_ && !streams_.empty();
}

}  // namespace ladewartd
