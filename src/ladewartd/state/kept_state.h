#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/state/observer.h"
#include "ladewartd/state/wallbox_state.h"

namespace ladewartd {

// The wallbox's state as the service last read it, kept for answers that
// may be a little old (?max_age=) and for MQTT.
//
// With it, whether charging is allowed: what the service was last asked
// for, not whether the car draws now (a full battery or the car's own timer
// stop the current while charging stays allowed). It is
//   true   after a start press that went through, whatever sent it, and
//          when a read finds the status changed to "Charging" (the box
//          charges: it is allowed, whoever started it);
//   false  after a stop press that went through;
//   unknown when a read finds the status changed to "NotConnected" (the car
//          has gone: the next one starts afresh), and from the service's
//          start until one of the above.
// A read that finds the status it found last changes nothing: the box's
// page lags a press, and still shows "Charging" for a while after a stop.
// The first read after the start counts as a change.
// A press that failed changes nothing: whether it was clicked is not known.
//
// Only the job queue's worker writes it (record() after a read, pressed()
// after a press), so the kept words are always those of the latest load;
// any thread reads it.
class KeptState {
 public:
  using Clock = std::chrono::steady_clock;
  // Told of every read, on the worker thread: the state when it found both
  // words, nothing when it failed or the page showed none.
  using Listener = std::function<void(const std::optional<WallboxState>& state)>;

  explicit KeptState(Listener on_read = nullptr);

  // A read has run: a page with both words replaces the kept state; a
  // failure or a page without them is kept as the last error and leaves the
  // words as they were (still answered while young enough). `now` is when
  // the read ended.
  void record(const core::Result<PageRead>& read, Clock::time_point now = Clock::now());
  // A press of the button at `xpath` has run; `went_through` when it was
  // clicked. Either way the kept words may no longer be the box's, so they
  // answer nobody until the next read.
  void pressed(std::string_view xpath, bool went_through);

  struct Fresh {
    WallboxState state;
    std::chrono::seconds age;  // whole seconds, as the Age header wants them
  };
  // The kept state when it is at most `max_age` old; nothing when there is
  // none, it is older, or a press came after it.
  std::optional<Fresh> fresh(std::chrono::seconds max_age, Clock::time_point now = Clock::now()) const;

  // Whether charging is allowed, as above; nothing while unknown.
  std::optional<bool> charging_allowed() const;
  // The error of the latest read; empty when it found both words.
  std::string last_error() const;
  // All of the above at once, as one consistent whole.
  StateSnapshot snapshot() const;
  // Seconds since the kept words were read; nothing while none are kept.
  std::optional<double> age_seconds(Clock::time_point now = Clock::now()) const;

 private:
  const Listener on_read_;

  mutable core::Mutex mu_;
  std::optional<WallboxState> state_ GUARDED_BY(mu_);
  Clock::time_point kept_at_ GUARDED_BY(mu_) = {};
  bool pressed_since_ GUARDED_BY(mu_) = false;
  std::optional<bool> charging_allowed_ GUARDED_BY(mu_);
  // The status of the latest read that found one.
  std::optional<std::string> status_seen_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace ladewartd
