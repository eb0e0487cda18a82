#pragma once

#include <chrono>
#include <string>

namespace ladewartd {

// What one read of the box's page found: both words, and when.
struct WallboxState {
  std::string status;  // a status word as Ladewart prints it ("Charging", ...)
  std::string modus;   // a mode word ("Fast", "Eco", "Solar")
  std::chrono::system_clock::time_point read_at;

  // The words alone: a later read that found the same words is no change.
  bool same_words(const WallboxState& other) const {
    return status == other.status && modus == other.modus;
  }
};

// The JSON that GET /state answers and MQTT publishes on P/state:
// {"status":"Charging","modus":"Eco","read_at":"2026-12-16T19:00:00Z"}.
std::string state_json(const WallboxState& state);

// "2026-12-16T19:00:00Z": seconds, UTC.
std::string utc_stamp(std::chrono::system_clock::time_point at);

}  // namespace ladewartd
