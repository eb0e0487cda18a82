#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ladewartd {

// The text of the page as one read found it, and when: what a read job
// gives, before the words are searched in it.
struct PageRead {
  std::string text;
  std::chrono::system_clock::time_point read_at;
};

// What one read of the box's page found: both words, and when; with it,
// whether charging is allowed as the service knows it then.
struct WallboxState {
  std::string status;  // a status word as Ladewart prints it ("Charging", ...)
  std::string modus;   // a mode word ("Fast", "Eco", "Solar")
  std::chrono::system_clock::time_point read_at;
  // Not on the page: kept by the service from the presses it made and the
  // words it read (KeptState says how). Nothing while unknown.
  std::optional<bool> charging_allowed;

  // The words alone: a later read that found the same words is no change.
  bool same_words(const WallboxState& other) const {
    return status == other.status && modus == other.modus;
  }
};

// The JSON that GET /state answers and MQTT publishes on P/state:
// {"charging_allowed":true,"modus":"Eco","read_at":"2026-12-16T19:00:00Z",
// "status":"Charging"}; "charging_allowed" is null while unknown.
std::string state_json(const WallboxState& state);

// "2026-12-16T19:00:00Z": seconds, UTC.
std::string utc_stamp(std::chrono::system_clock::time_point at);

}  // namespace ladewartd
