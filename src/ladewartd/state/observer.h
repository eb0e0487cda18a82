#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ladewartd/state/wallbox_state.h"

namespace ladewartd {

// Where a press came from: a client of the HTTP API, an MQTT command, or the
// service's own page (its buttons post to the same paths as any client).
enum class Route { kHttp, kMqtt, kPage };

// "http", "mqtt", "page": as events and the charging log name them.
constexpr std::string_view route_name(Route route) {
  switch (route) {
    case Route::kMqtt:
      return "mqtt";
    case Route::kPage:
      return "page";
    case Route::kHttp:
      break;
  }
  return "http";
}

// The kept state as one whole, for the consumers that follow its changes.
struct StateSnapshot {
  // The words of the latest read that found both; none before the first.
  std::optional<std::string> status;
  std::optional<std::string> modus;
  std::optional<std::chrono::system_clock::time_point> read_at;
  std::optional<bool> charging_allowed;  // none while unknown
  // The error of the latest read; empty when it found both words. While it
  // is set, the box could not be read (the words above are older).
  std::string last_error;

  bool operator==(const StateSnapshot&) const = default;
};

// One press that ran: which button, from where, and whether it went through
// (`error` says why not).
struct PressRecord {
  std::string button;  // "start", "stop", "eco", "full", "solar"
  Route route = Route::kHttp;
  bool went_through = false;
  std::string error;
  std::chrono::system_clock::time_point at;  // when it ended
};

// A consumer of the reads, the kept state's changes and the presses: MQTT,
// the live-event streams, the charging log, each overriding what it
// follows. The one way the service announces what its jobs did. Told on
// the job queue's worker, one call at a time, in the order things
// happened; it must return at once (hand the work to a thread of its own):
// the next job waits for it.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  // Every read, also one that changed nothing: the state when it found both
  // words (charging_allowed as the kept state says after it), nothing when
  // it failed or the page showed none. Before the state_changed() it caused.
  virtual void read(const std::optional<WallboxState>& /*found*/) {}
  // The kept state after a job changed any part of it (a read that found
  // the same words at a later time is a change of read_at).
  virtual void state_changed(const StateSnapshot& /*now*/) {}
  // A press ran, before the state_changed() it caused.
  virtual void pressed(const PressRecord& /*press*/) {}
};

}  // namespace ladewartd
