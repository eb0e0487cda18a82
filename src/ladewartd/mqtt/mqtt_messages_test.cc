/*
 * Checks the texts the service puts on MQTT and how it reads what comes back, by calling the pure
 * functions with hand-made settings and comparing whole results, so no broker is needed. The
 * discovery, state and press-result tests pin topics, JSON and order as a subscriber sees them.
 * The request tests build topics from settings and feed read_message() a topic, payload and retain
 * flag, then look at the kind it answers with. Each test makes its own settings, so no state
 * passes between them.
 */
#include "ladewartd/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ladewartd {
namespace {

// The two prefixes the topics are made of, as the options give them.
MqttSettings topic_settings() {
  // Fields not set here keep their defaults; the tests that use this read only topics built from
  // the two prefixes.
  MqttSettings settings;
  settings.prefix = "ladewart";
  settings.discovery_prefix = "homeassistant";
  return settings;
}

// Prefix, discovery prefix and client id all differ from each other, so a topic or unique_id built
// from the wrong one shows up as a mismatch.
TEST(MqttDiscovery, DescribesOneDeviceWithItsFiveEntities) {
  MqttSettings settings;
  settings.prefix = "lw";
  settings.discovery_prefix = "ha";
  settings.client_id = "ladewart-box";
  settings.box_url = "http://192.168.1.20/wallbox";
  settings.version = "1.2.3";
  const auto messages = discovery_messages(settings);
  // Has to stop the test, not just record a failure: the loop below runs to messages.size() and
  // indexes expected[] with it, so a sixth message would read past the table.
  ASSERT_EQ(messages.size(), 5u);

  // Plain json, while the code under test writes ordered_json: the payloads are parsed before
  // comparing, so the order of keys does not matter here. The order inside arrays still does, so
  // "options" must list the words as given.
  const nlohmann::json device = {
      {"identifiers", {"ladewart-box"}}, {"name", "Enpal Wallbox"},
      {"manufacturer", "Enpal"},         {"model", "Wallbox (via Ladewart)"},
      {"sw_version", "1.2.3"},           {"configuration_url", "http://192.168.1.20/wallbox"}};
  const nlohmann::json origin = {{"name", "Ladewart"}, {"sw_version", "1.2.3"}};
  // Unavailable when the service is gone or the box cannot be read.
  const nlohmann::json availability = {{{"topic", "lw/availability"}}, {{"topic", "lw/box"}}};
  struct Expected {
    const char* topic;
    nlohmann::json fields;  // besides device, origin, availability and its mode
  };
  // In the order discovery_messages() publishes them, since row i is compared with message i. A
  // new entity needs its row at the same position.
  const Expected expected[] = {
      {"ha/sensor/ladewart-box/status/config",
       {{"name", "Status"},
        {"unique_id", "ladewart-box_status"},
        {"state_topic", "lw/status"},
        {"device_class", "enum"},
        {"options", {"Charging", "NotConnected", "Connected", "Finishing", "Unknown"}},
        {"json_attributes_topic", "lw/state"}}},
      {"ha/select/ladewart-box/modus/config",
       {{"name", "Modus"},
        {"unique_id", "ladewart-box_modus"},
        {"state_topic", "lw/modus"},
        {"command_topic", "lw/modus/set"},
        {"options", {"Fast", "Eco", "Solar"}}}},
      {"ha/switch/ladewart-box/charging/config",
       {{"name", "Laden"},
        {"unique_id", "ladewart-box_charging"},
        {"state_topic", "lw/charging_allowed"},
        {"command_topic", "lw/command"},
        {"payload_on", "start"},
        {"payload_off", "stop"},
        {"state_on", "ON"},
        {"state_off", "OFF"}}},
      {"ha/button/ladewart-box/start/config",
       {{"name", "Start"},
        {"unique_id", "ladewart-box_start"},
        {"command_topic", "lw/command"},
        {"payload_press", "start"}}},
      {"ha/button/ladewart-box/stop/config",
       {{"name", "Stop"},
        {"unique_id", "ladewart-box_stop"},
        {"command_topic", "lw/command"},
        {"payload_press", "stop"}}},
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(expected[i].topic);
    EXPECT_EQ(messages[i].first, expected[i].topic);
    // The last argument turns exceptions off: a payload that is not JSON gives a discarded value,
    // which fails the is_object() check and is printed, instead of ending the test with a throw.
    const nlohmann::json config = nlohmann::json::parse(messages[i].second, nullptr, false);
    ASSERT_TRUE(config.is_object()) << messages[i].second;
    EXPECT_EQ(config["device"], device);
    EXPECT_EQ(config["origin"], origin);
    EXPECT_EQ(config["availability"], availability);
    EXPECT_EQ(config["availability_mode"], "all");
    // The loop finds missing or wrong keys, the size check after it finds extra ones. Its 4 stands
    // for device, origin, availability and availability_mode: the status sensor has 6 fields of
    // its own, so its config must have 10.
    for (const auto& [key, value] : expected[i].fields.items()) {
      EXPECT_EQ(config[key], value) << key;
    }
    // Nothing else: a stray key could be one Home Assistant acts on (or one
    // it deprecated, as object_id).
    EXPECT_EQ(config.size(), expected[i].fields.size() + 4) << config.dump();
  }
}

// Version and box_url stay at their defaults, which the test expects to be empty. Looking at the
// first message is enough for device and origin, because discovery_messages() builds both once and
// copies them into every entity.
TEST(MqttDiscovery, LeavesOutTheVersionAndTheBoxsPageWhenNotKnown) {
  MqttSettings settings;
  settings.discovery_prefix = "homeassistant";
  settings.client_id = "ladewart-box";
  const auto messages = discovery_messages(settings);
  ASSERT_FALSE(messages.empty());
  const nlohmann::json config = nlohmann::json::parse(messages[0].second);
  // Compared as a whole object, so an "sw_version" with an empty text would fail as well.
  EXPECT_EQ(config["origin"], (nlohmann::json{{"name", "Ladewart"}}));
  EXPECT_FALSE(config["device"].contains("sw_version"));
  EXPECT_FALSE(config["device"].contains("configuration_url"));
}

// The prefix is emptied explicitly, so the test does not hang on its default; discovery_messages()
// then returns before it uses any other setting.
TEST(MqttDiscovery, NoneWithoutADiscoveryPrefix) {
  MqttSettings settings;
  settings.discovery_prefix = "";
  EXPECT_TRUE(discovery_messages(settings).empty());
}

// MqttTopics builds its strings in the constructor, so changing the settings later does not touch
// an existing object. That is why a new one is made after each change of the discovery prefix
// below.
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
  EXPECT_EQ(topics.box, "lw/box");
  EXPECT_EQ(topics.charging_allowed, "lw/charging_allowed");
  // Home Assistant's birth topic is its own setting: the default, and the
  // discovery prefix's as well.
  EXPECT_EQ(topics.ha_status, "homeassistant/status");
  EXPECT_EQ(topics.discovery_status, "ha/status");
  settings.discovery_prefix = "homeassistant";
  EXPECT_EQ(MqttTopics(settings).ha_status, "homeassistant/status");
  EXPECT_EQ(MqttTopics(settings).discovery_status, "") << "the same topic once";
  settings.discovery_prefix = "";
  EXPECT_EQ(MqttTopics(settings).ha_status, "");
  EXPECT_EQ(MqttTopics(settings).discovery_status, "");
}

// Compares the whole vector, so the order of the four messages counts too. An unknown permission
// stays apart from a forbidden one in the JSON (null against false), though both turn the switch
// "OFF".
TEST(MqttState, BothWordsTheJsonOfAReadAndWhetherChargingIsAllowed) {
  const MqttTopics topics{topic_settings()};
  // A fixed time, so that read_at can be written out: 1,800,000,000 seconds after the epoch is
  // 08:00:00 UTC on 15 January 2027, and the one second more shows as 08:00:01Z.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'001));
  struct Case {
    std::optional<bool> allowed;
    const char* json;
    const char* switch_state;
  };
  const Case cases[] = {
      {true, "true", "ON"},
      {false, "false", "OFF"},
      {std::nullopt, "null", "OFF"},  // a dashboard's switch is off while no car is there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const MqttMessages expected = {
        {"ladewart/status", "Charging"},
        {"ladewart/modus", "Eco"},
        {"ladewart/state",
         std::string(R"({"charging_allowed":)") + c.json +
             R"(,"modus":"Eco","read_at":"2027-01-15T08:00:01Z","status":"Charging"})"},
        {"ladewart/charging_allowed", c.switch_state}};
    EXPECT_EQ(state_messages(topics, WallboxState{"Charging", "Eco", at, c.allowed}), expected);
  }
}

// press_result() uses plain json, which sorts its keys, so "error" lands between "command" and
// "ok". An empty core::Status counts as success and leaves "error" out.
TEST(MqttPressResult, SaysWhetherThePressWentThroughAndWhyNot) {
  EXPECT_EQ(press_result("start", {}), R"({"command":"start","ok":true})");
  EXPECT_EQ(press_result("stop", core::fail("element not found: stop")),
            R"({"command":"stop","error":"element not found: stop","ok":false})");
  // A reason with quotes and a line feed stays one JSON string.
  EXPECT_EQ(press_result("eco", core::fail("page said \"no\"\n")),
            R"({"command":"eco","error":"page said \"no\"\n","ok":false})");
}

TEST(MqttRequest, ReadsCommandsAndDropsTheRest) {
  const MqttTopics topics{topic_settings()};
  using Kind = MqttRequest::Kind;
  struct Case {
    std::string topic;
    std::string payload;
    bool retain;
    Kind kind;
    // For kAnnounce and kNothing it stays empty, and the check then demands an empty `why`.
    std::string button_or_why;  // the button, or what the log line says
  };
  // Words match by case and by topic: "START" is no button, "Fast" counts only on modus/set and
  // "start" only on command. The length is taken before trimming: "start" and 59 spaces make 64
  // bytes and pass, one space more makes 65. The log text shows the payload as it came, escaped
  // and cut after 64 bytes, hence 59 spaces and "..." in the 65-byte row.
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
    // Picks the field that goes with the kind: `button` for a press, `why` for the rest.
    EXPECT_EQ(c.kind == Kind::kPress ? request.button : request.why,
              c.kind == Kind::kPress || c.kind == Kind::kDrop ? c.button_or_why : "");
  }
}

// The discovery prefix has a slash of its own, so its status topic must come from the whole
// prefix: "garage/ha/status" is known, "garage/status" is not. Both known topics must treat
// retained and "offline" messages alike.
TEST(MqttRequest, HomeAssistantsBirthOnItsOwnTopicAndTheDiscoveryPrefixs) {
  MqttSettings settings;
  settings.prefix = "ladewart";
  settings.discovery_prefix = "garage/ha";
  const MqttTopics topics(settings);
  for (const char* topic : {"homeassistant/status", "garage/ha/status"}) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(read_message(topics, topic, "online", false).kind, MqttRequest::Kind::kAnnounce);
    EXPECT_EQ(read_message(topics, topic, "online", true).kind, MqttRequest::Kind::kNothing);
    EXPECT_EQ(read_message(topics, topic, "offline", false).kind, MqttRequest::Kind::kNothing);
  }
  EXPECT_EQ(read_message(topics, "garage/status", "online", false).kind, MqttRequest::Kind::kDrop);
}

// Both Home Assistant topics are empty strings then, and read_message() skips empty ones, so the
// message falls through to the unknown-topic drop.
TEST(MqttRequest, WithoutDiscoveryHomeAssistantsTopicIsNoneOfOurs) {
  MqttSettings settings;
  settings.discovery_prefix = "";
  // The temporary MqttTopics lives until the end of this statement; the request holds its own
  // strings and may outlast it.
  const MqttRequest request =
      read_message(MqttTopics(settings), "homeassistant/status", "online", false);
  EXPECT_EQ(request.kind, MqttRequest::Kind::kDrop);
}

}  // namespace
}  // namespace ladewartd
