#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ladewartd/mqtt/mqtt_settings.h"
#include "ladewartd/state/wallbox_state.h"

namespace ladewartd {

// What the service says on MQTT and how it reads what it is told, apart from
// any connection: every function here is pure, so the topics and payloads
// are tested without a broker.

// The topics, under the prefix P (and D, the discovery prefix), named once.
struct MqttTopics {
  explicit MqttTopics(const MqttSettings& settings);

  std::string availability;  // P/availability: "online", "offline" (also the last will)
  std::string status;        // P/status: a status word, retained
  std::string modus;         // P/modus: a mode word, retained
  std::string state;         // P/state: state_json(), retained
  std::string command;       // P/command: a button's name, pressed
  std::string modus_set;     // P/modus/set: a mode word, its button pressed
  std::string result;        // P/command/result: press_result() for each command
  // P/box: "online" after a read that found both words, "offline" after one
  // that failed or found none; retained. Home Assistant's entities need it
  // and P/availability both "online".
  std::string box;
  std::string charging_allowed;  // P/charging_allowed: "ON", "OFF" (also while unknown), retained
  // Where Home Assistant says "online" when it starts. Its birth topic is a
  // setting of its own, "homeassistant/status" unless changed, whatever the
  // discovery prefix; so that one, and D/status as well when D differs
  // (discovery_status; empty otherwise). Both empty without discovery.
  std::string ha_status;
  std::string discovery_status;
};

// Messages to publish: (topic, payload), in order.
using MqttMessages = std::vector<std::pair<std::string, std::string>>;

// Longer payloads on a command topic are never a command.
inline constexpr std::size_t kMaxCommandPayload = 64;

// The Home Assistant discovery messages (topic, JSON payload) for these
// settings, in the order they are published (all retained); none when the
// discovery prefix is empty.
MqttMessages discovery_messages(const MqttSettings& settings);

// What a read publishes (all retained): P/status, P/modus, P/state,
// P/charging_allowed.
MqttMessages state_messages(const MqttTopics& topics, const WallboxState& state);

// The payload on P/command/result for a command (the button's name):
// {"command":"start","ok":true}, or with "ok":false and the "error".
std::string press_result(std::string_view command, const core::Status& pressed);

// What a message that arrived on a subscribed topic asks for.
struct MqttRequest {
  enum class Kind {
    kPress,     // press `button`
    kAnnounce,  // Home Assistant came back: send the discovery configs again
    kNothing,   // nothing to do, nothing worth a log line
    kDrop,      // not a command: log `why`
  };
  Kind kind = Kind::kNothing;
  std::string button;  // kPress: "start", "stop", "eco", "full" or "solar"
  std::string why;     // kDrop: the log line after "mqtt: "; text from outside escaped and cut
};
MqttRequest read_message(const MqttTopics& topics, std::string_view topic, std::string_view payload,
                         bool retain);

}  // namespace ladewartd
