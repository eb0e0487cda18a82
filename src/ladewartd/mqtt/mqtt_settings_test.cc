#include "ladewartd/mqtt/mqtt_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ladewartd {
namespace {

TEST(MqttUrl, ParsesBrokerAddresses) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://broker", false, "broker", 1883},
      {"mqtts://broker", true, "broker", 8883},
      {"mqtt://192.168.1.5:1884", false, "192.168.1.5", 1884},
      {"mqtts://mqtt.example.org:443", true, "mqtt.example.org", 443},
      {"mqtt://[::1]", false, "::1", 1883},
      {"mqtts://[fe80::1]:8884", true, "fe80::1", 8884},
      {"mqtt://broker/", false, "broker", 1883},
      {"mqtt://broker:65535", false, "broker", 65535},
      {"MQTTS://Broker", true, "Broker", 8883},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    core::Result<MqttEndpoint> endpoint = parse_mqtt_url(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

TEST(MqttUrl, RefusesWhatIsNoBrokerAddress) {
  const char* const urls[] = {
      "",
      "broker:1883",
      "http://broker",
      "tcp://broker:1883",
      "mqtt://",
      "mqtt://:1883",
      "mqtt://broker:",
      "mqtt://broker:0",
      "mqtt://broker:65536",
      "mqtt://broker:18a3",
      "mqtt://broker:-1",
      "mqtt://broker/path",
      "mqtt://broker?x=1",
      "mqtt://broker#x",
      "mqtt://user@broker",
      "mqtt://::1",
      "mqtt://[::1",
      "mqtt://[]:1883",
      "mqtt://[::1]x",
      "mqtt://[broker]",
      "mqtt://bro ker",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_mqtt_url(url));
  }
}

TEST(MqttUrl, NeverRepeatsAPasswordWrittenIntoIt) {
  core::Result<MqttEndpoint> endpoint = parse_mqtt_url("mqtt://me:hunter2@broker");
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().text().find("hunter2"), std::string::npos) << endpoint.error().text();
}

TEST(MqttClientId, KeepsOnlyTheSafeCharactersOfTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"wallbox", "ladewart-wallbox"},
      {"192.168.1.20", "ladewart-192_168_1_20"},
      {"box-1_a", "ladewart-box-1_a"},
      {"[fe80::1]:8080", "ladewart-_fe80__1__8080"},
      {"Wall Box/ü", "ladewart-Wall_Box___"},  // ü is two bytes
      {"", "ladewart-"},
  };
  for (const auto& [host, id] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(mqtt_client_id(host), id);
  }
}

}  // namespace
}  // namespace ladewartd
