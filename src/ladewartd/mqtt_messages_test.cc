#include "ladewartd/mqtt_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ladewartd {
namespace {

TEST(MqttDiscovery, DescribesOneDeviceWithItsFourEntities) {
  MqttSettings settings;
  settings.prefix = "lw";
  settings.discovery_prefix = "ha";
  settings.client_id = "ladewart-box";
  const auto messages = discovery_messages(settings);
  ASSERT_EQ(messages.size(), 4u);

  const nlohmann::json device = {{"identifiers", {"ladewart-box"}},
                                 {"name", "Enpal Wallbox"},
                                 {"manufacturer", "Enpal"},
                                 {"model", "Wallbox (via Ladewart)"}};
  struct Expected {
    const char* topic;
    nlohmann::json fields;  // besides device, availability_topic and a name
  };
  const Expected expected[] = {
      {"ha/sensor/ladewart-box/status/config",
       {{"unique_id", "ladewart-box_status"},
        {"state_topic", "lw/status"},
        {"device_class", "enum"},
        {"options", {"Charging", "NotConnected", "Connected", "Finishing", "Unknown"}}}},
      {"ha/select/ladewart-box/modus/config",
       {{"unique_id", "ladewart-box_modus"},
        {"state_topic", "lw/modus"},
        {"command_topic", "lw/modus/set"},
        {"options", {"Fast", "Eco", "Solar"}}}},
      {"ha/button/ladewart-box/start/config",
       {{"unique_id", "ladewart-box_start"},
        {"command_topic", "lw/command"},
        {"payload_press", "start"}}},
      {"ha/button/ladewart-box/stop/config",
       {{"unique_id", "ladewart-box_stop"},
        {"command_topic", "lw/command"},
        {"payload_press", "stop"}}},
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(expected[i].topic);
    EXPECT_EQ(messages[i].first, expected[i].topic);
    const nlohmann::json config = nlohmann::json::parse(messages[i].second, nullptr, false);
    ASSERT_TRUE(config.is_object()) << messages[i].second;
    EXPECT_EQ(config["device"], device);
    EXPECT_EQ(config["availability_topic"], "lw/availability");
    EXPECT_TRUE(config["name"].is_string() && !config["name"].get<std::string>().empty());
    for (const auto& [key, value] : expected[i].fields.items()) {
      EXPECT_EQ(config[key], value) << key;
    }
    // Nothing else: a stray key could be one Home Assistant acts on.
    EXPECT_EQ(config.size(), expected[i].fields.size() + 3) << config.dump();
  }
}

TEST(MqttDiscovery, NoneWithoutADiscoveryPrefix) {
  MqttSettings settings;
  settings.discovery_prefix = "";
  EXPECT_TRUE(discovery_messages(settings).empty());
}

TEST(MqttTopics, AllUnderThePrefixAndHomeAssistantsUnderItsOwn) {
  MqttSettings settings;
  settings.prefix = "lw";
  settings.discovery_prefix = "ha";
  const MqttTopics topics(settings);
  EXPECT_EQ(topics.availability, "lw/availability");
  EXPECT_EQ(topics.status, "lw/status");
  EXPECT_EQ(topics.modus, "lw/modus");
  EXPECT_EQ(topics.state, "lw/state");
  EXPECT_EQ(topics.command, "lw/command");
  EXPECT_EQ(topics.modus_set, "lw/modus/set");
  EXPECT_EQ(topics.result, "lw/command/result");
  EXPECT_EQ(topics.ha_status, "ha/status");
  settings.discovery_prefix = "";
  EXPECT_EQ(MqttTopics(settings).ha_status, "");
}

TEST(MqttState, BothWordsAndTheJsonOfARead) {
  const MqttTopics topics{MqttSettings{}};
  const WallboxState state{
      "Charging", "Eco",
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'001))};
  const MqttMessages expected = {
      {"ladewart/status", "Charging"},
      {"ladewart/modus", "Eco"},
      {"ladewart/state",
       R"({"modus":"Eco","read_at":"2027-01-15T08:00:01Z","status":"Charging"})"}};
  EXPECT_EQ(state_messages(topics, state), expected);
}

TEST(MqttPressResult, SaysWhetherThePressWentThroughAndWhyNot) {
  EXPECT_EQ(press_result("start", {}), R"({"command":"start","ok":true})");
  EXPECT_EQ(press_result("stop", core::fail("element not found: stop")),
            R"({"command":"stop","error":"element not found: stop","ok":false})");
  // A reason with quotes and a line feed stays one JSON string.
  EXPECT_EQ(press_result("eco", core::fail("page said \"no\"\n")),
            R"({"command":"eco","error":"page said \"no\"\n","ok":false})");
}

TEST(MqttRequest, ReadsCommandsAndDropsTheRest) {
  const MqttTopics topics{MqttSettings{}};
  using Kind = MqttRequest::Kind;
  struct Case {
    std::string topic;
    std::string payload;
    bool retain;
    Kind kind;
    std::string button_or_why;  // the button, or what the log line says
  };
  const Case cases[] = {
      {"ladewart/command", "start", false, Kind::kPress, "start"},
      {"ladewart/command", "stop", false, Kind::kPress, "stop"},
      {"ladewart/command", "eco", false, Kind::kPress, "eco"},
      {"ladewart/command", "full", false, Kind::kPress, "full"},
      {"ladewart/command", "solar", false, Kind::kPress, "solar"},
      {"ladewart/command", " \tstart\r\n", false, Kind::kPress, "start"},
      {"ladewart/modus/set", "Fast", false, Kind::kPress, "full"},
      {"ladewart/modus/set", "Eco", false, Kind::kPress, "eco"},
      {"ladewart/modus/set", "Solar\n", false, Kind::kPress, "solar"},
      {"homeassistant/status", "online", false, Kind::kAnnounce, ""},
      {"homeassistant/status", " online\n", false, Kind::kAnnounce, ""},
      // Stored "online" comes on every connection, right after our configs.
      {"homeassistant/status", "online", true, Kind::kNothing, ""},
      {"homeassistant/status", "offline", false, Kind::kNothing, ""},
      {"ladewart/command", "start", true, Kind::kDrop,
       R"(dropped a retained command on "ladewart/command": "start")"},
      {"ladewart/command", "START", false, Kind::kDrop,
       R"(dropped the unknown command "START" on "ladewart/command")"},
      {"ladewart/command", "Fast", false, Kind::kDrop,
       R"(dropped the unknown command "Fast" on "ladewart/command")"},
      {"ladewart/modus/set", "start", false, Kind::kDrop,
       R"(dropped the unknown command "start" on "ladewart/modus/set")"},
      {"ladewart/command", "", false, Kind::kDrop,
       R"(dropped the unknown command "" on "ladewart/command")"},
      {"ladewart/command", "\x1b[2Jstop\n", false, Kind::kDrop,
       R"(dropped the unknown command "\x1b[2Jstop\n" on "ladewart/command")"},
      // 64 bytes may still be a command; 65 never are, trimmed or not.
      {"ladewart/command", "start" + std::string(59, ' '), false, Kind::kPress, "start"},
      {"ladewart/command", "start" + std::string(60, ' '), false, Kind::kDrop,
       R"(dropped a message of 65 bytes on "ladewart/command": "start)" + std::string(59, ' ') +
           R"(")" + "..."},
      {"ladewart/state", "x", false, Kind::kDrop,
       R"(dropped a message on the unknown topic "ladewart/state")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.payload);
    const MqttRequest request = read_message(topics, c.topic, c.payload, c.retain);
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(c.kind == Kind::kPress ? request.button : request.why,
              c.kind == Kind::kPress || c.kind == Kind::kDrop ? c.button_or_why : "");
  }
}

TEST(MqttRequest, WithoutDiscoveryHomeAssistantsTopicIsNoneOfOurs) {
  MqttSettings settings;
  settings.discovery_prefix = "";
  const MqttRequest request =
      read_message(MqttTopics(settings), "homeassistant/status", "online", false);
  EXPECT_EQ(request.kind, MqttRequest::Kind::kDrop);
}

}  // namespace
}  // namespace ladewartd
