#include "ladewartd/mqtt/mqtt_messages.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "wallbox/words.h"

namespace ladewartd {
namespace {

// Payloads and topics come from anyone allowed on the broker: shown escaped
// and cut, so a log line stays one line of reasonable length.
std::string shown(std::string_view text) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = core::quote(text.substr(0, kMaxShown));
  if (text.size() > kMaxShown) out += "...";
  return out;
}

// The button a word on P/command presses; empty when it is none.
std::string_view command_button(std::string_view word) {
  for (std::string_view button : {"start", "stop", "eco", "full", "solar"}) {
    if (word == button) return button;
  }
  return {};
}

// The button that selects a mode word from P/modus/set; empty when none.
std::string_view mode_button(std::string_view word) {
  if (word == wallbox::kFast) return "full";
  if (word == wallbox::kEco) return "eco";
  if (word == wallbox::kSolar) return "solar";
  return {};
}

// Home Assistant's birth topic unless its MQTT settings say otherwise.
constexpr std::string_view kHomeAssistantStatus = "homeassistant/status";

// A JSON array of words, in their order.
template <std::size_t N>
nlohmann::ordered_json words(const std::array<std::string_view, N>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::string_view word : list) array.push_back(std::string(word));
  return array;
}

}  // namespace

MqttTopics::MqttTopics(const MqttSettings& settings)
    : availability(settings.prefix + "/availability"),
      status(settings.prefix + "/status"),
      modus(settings.prefix + "/modus"),
      state(settings.prefix + "/state"),
      command(settings.prefix + "/command"),
      modus_set(settings.prefix + "/modus/set"),
      result(settings.prefix + "/command/result"),
      box(settings.prefix + "/box"),
      charging_allowed(settings.prefix + "/charging_allowed"),
      ha_status(settings.discovery_prefix.empty() ? "" : std::string(kHomeAssistantStatus)),
      discovery_status(settings.discovery_prefix.empty() ||
                               settings.discovery_prefix + "/status" == kHomeAssistantStatus
                           ? ""
                           : settings.discovery_prefix + "/status") {}

MqttMessages discovery_messages(const MqttSettings& settings) {
  MqttMessages messages;
  if (settings.discovery_prefix.empty()) return messages;
  const std::string& id = settings.client_id;
  const std::string& p = settings.prefix;
  const std::string base = settings.discovery_prefix + "/";
  // ordered_json: the payloads read in the order a person would write them.
  nlohmann::ordered_json device = {{"identifiers", {id}},
                                   {"name", "Enpal Wallbox"},
                                   {"manufacturer", "Enpal"},
                                   {"model", "Wallbox (via Ladewart)"}};
  if (!settings.version.empty()) device["sw_version"] = settings.version;
  // The device page in Home Assistant links to the box's own page.
  if (!settings.box_url.empty()) device["configuration_url"] = settings.box_url;
  // Who sent the config: Home Assistant shows it and logs it with problems.
  nlohmann::ordered_json origin = {{"name", "Ladewart"}};
  if (!settings.version.empty()) origin["sw_version"] = settings.version;
  // Available only while the service is there (its last will says when it
  // is not) and its latest read found the box's words: otherwise Home
  // Assistant would go on showing the last word as if it were current.
  const nlohmann::ordered_json availability = {{{"topic", p + "/availability"}},
                                               {{"topic", p + "/box"}}};
  const auto entity = [&](std::string_view name, std::string_view key) {
    return nlohmann::ordered_json{{"name", name},
                                  {"unique_id", id + "_" + std::string(key)},
                                  {"availability", availability},
                                  {"availability_mode", "all"},
                                  {"device", device},
                                  {"origin", origin}};
  };

  nlohmann::ordered_json status = entity("Status", "status");
  status["state_topic"] = p + "/status";
  status["device_class"] = "enum";
  status["options"] = words(wallbox::kStatusWords);
  // The whole JSON of the read as attributes: read_at shows how old the
  // word is, charging_allowed what the switch goes by.
  status["json_attributes_topic"] = p + "/state";
  messages.emplace_back(base + "sensor/" + id + "/status/config", status.dump());

  nlohmann::ordered_json modus = entity("Modus", "modus");
  modus["state_topic"] = p + "/modus";
  modus["command_topic"] = p + "/modus/set";
  modus["options"] = words(wallbox::kModeWords);
  messages.emplace_back(base + "select/" + id + "/modus/config", modus.dump());

  // Whether charging is allowed, switched by the Start and Stop buttons'
  // commands. Its state is the service's, not the car's: on after a start
  // while the car is full, off while unknown.
  nlohmann::ordered_json charging = entity("Laden", "charging");
  charging["state_topic"] = p + "/charging_allowed";
  charging["command_topic"] = p + "/command";
  charging["payload_on"] = "start";
  charging["payload_off"] = "stop";
  charging["state_on"] = "ON";
  charging["state_off"] = "OFF";
  messages.emplace_back(base + "switch/" + id + "/charging/config", charging.dump());

  for (const auto& [name, button] : {std::pair{"Start", "start"}, std::pair{"Stop", "stop"}}) {
    nlohmann::ordered_json press = entity(name, button);
    press["command_topic"] = p + "/command";
    press["payload_press"] = button;
    messages.emplace_back(base + "button/" + id + "/" + button + "/config", press.dump());
  }
  return messages;
}

MqttMessages state_messages(const MqttTopics& topics, const WallboxState& state) {
  // Unknown is "OFF": a dashboard's switch is off while no car is there.
  return {{topics.status, state.status},
          {topics.modus, state.modus},
          {topics.state, state_json(state)},
          {topics.charging_allowed, state.charging_allowed.value_or(false) ? "ON" : "OFF"}};
}

std::string press_result(std::string_view command, const core::Status& pressed) {
  nlohmann::json result = {{"command", command}, {"ok", pressed.has_value()}};
  if (!pressed) result["error"] = pressed.error().text();
  return result.dump();
}

MqttRequest read_message(const MqttTopics& topics, std::string_view topic, std::string_view payload,
                         bool retain) {
  const auto drop = [](std::string why) {
    return MqttRequest{MqttRequest::Kind::kDrop, "", std::move(why)};
  };
  const bool ha_status = !topics.ha_status.empty() && topic == topics.ha_status;
  if (ha_status || (!topics.discovery_status.empty() && topic == topics.discovery_status)) {
    // Home Assistant came back and forgot what it had not stored: tell it
    // again. The retained "online" arrives on every connection, right after
    // the configs went out, so it needs nothing.
    if (!retain && core::trim(payload) == "online") return {MqttRequest::Kind::kAnnounce, "", ""};
    return {};
  }
  const bool command = topic == topics.command;
  if (!command && topic != topics.modus_set) {
    return drop("dropped a message on the unknown topic " + shown(topic));
  }
  if (retain) {
    // The broker would hand it to us again on every connection, and every
    // time it would press.
    return drop("dropped a retained command on " + shown(topic) + ": " + shown(payload));
  }
  if (payload.size() > kMaxCommandPayload) {
    return drop("dropped a message of " + std::to_string(payload.size()) + " bytes on " +
                shown(topic) + ": " + shown(payload));
  }
  const std::string_view word = core::trim(payload);
  const std::string_view button = command ? command_button(word) : mode_button(word);
  if (button.empty()) {
    return drop("dropped the unknown command " + shown(payload) + " on " + shown(topic));
  }
  return {MqttRequest::Kind::kPress, std::string(button), ""};
}

}  // namespace ladewartd
