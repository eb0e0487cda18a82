/*
 * Writes a wallbox state as JSON text, with its read time as a UTC stamp cut to seconds.
 */
#include "ladewartd/state/wallbox_state.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace ladewartd {

std::string utc_stamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  // Fills our own tm, so threads calling this at once share no buffer.
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string state_json(const WallboxState& state) {
  nlohmann::json body = {
      {"status", state.status}, {"modus", state.modus}, {"read_at", utc_stamp(state.read_at)}};
  if (state.charging_allowed) {
    body["charging_allowed"] = *state.charging_allowed;
  } else {
    // Unknown is written as null, so the key is present either way.
    body["charging_allowed"] = nullptr;
  }
  return body.dump();
}

}  // namespace ladewartd
