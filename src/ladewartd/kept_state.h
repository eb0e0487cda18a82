#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "ladewartd/job_queue.h"
#include "ladewartd/wallbox_state.h"

namespace ladewartd {

// The wallbox's state as the service last read it, kept for answers that
// may be a little old (?max_age=) and for MQTT.
//
// Only the job queue's worker writes it (record() after a read, pressed()
// after a press), so the kept words are always those of the latest load;
// any thread reads it.
class KeptState {
 public:
  using Clock = std::chrono::steady_clock;
  // Told of every read that found both words, on the worker thread.
  using Listener = std::function<void(const WallboxState& state)>;

  explicit KeptState(Listener on_read = nullptr);

  // A read has run: a page with both words replaces the kept state; a
  // failure or a page without them is kept as the last error and leaves the
  // words as they were (still answered while young enough). `now` is when
  // the read ended.
  void record(const core::Result<PageRead>& read, Clock::time_point now = Clock::now());
  // A press has run: the kept words may no longer be the box's, so they
  // answer nobody until the next read.
  void pressed();

  struct Fresh {
    WallboxState state;
    std::chrono::seconds age;  // whole seconds, as the Age header wants them
  };
  // The kept state when it is at most `max_age` old; nothing when there is
  // none, it is older, or a press came after it.
  std::optional<Fresh> fresh(std::chrono::seconds max_age, Clock::time_point now = Clock::now()) const;

  // The error of the latest read; empty when it found both words.
  std::string last_error() const;
  // Seconds since the kept words were read; nothing while none are kept.
  std::optional<double> age_seconds(Clock::time_point now = Clock::now()) const;

 private:
  const Listener on_read_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::optional<WallboxState> state_;
  Clock::time_point kept_at_{};
  bool pressed_since_ = false;
  std::string last_error_;
};

}  // namespace ladewartd
