#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ladewartd {

// How the bridge reaches its broker and names its topics.
struct MqttSettings {
  std::string url;       // "mqtt://HOST[:PORT]" (port 1883) or "mqtts://HOST[:PORT]" (8883, TLS)
  std::string ca_file;   // mqtts: the CA to check the broker with; empty: the system's CA store
  std::string user;      // empty: anonymous
  std::string password;  // the password file's content; never logged
  // The two prefixes come from the options (-mqtt-prefix and
  // -mqtt-discovery-prefix, where their defaults live).
  std::string prefix;            // P, the bridge's own topics
  std::string discovery_prefix;  // D; empty: no Home Assistant discovery
  std::string client_id;         // mqtt_client_id(box host)
  // For Home Assistant's device and origin; each left out when empty.
  std::string box_url;  // "http://HOST/wallbox", the box's own page
  std::string version;  // the service's version
  // The first wait after a failed attempt; it doubles up to kMaxRetry and is
  // back at this value once a connection has held for a while
  // (MqttBridge::kSteadyConnection).
  std::chrono::milliseconds first_retry{1000};
  // A command not pressed within this time of its arrival is dropped and
  // answered as failed: the job bound, as for a press over HTTP.
  std::chrono::nanoseconds press_bound{std::chrono::seconds(30)};
};

// Where parse_mqtt_url found the broker.
struct MqttEndpoint {
  bool tls = false;
  std::string host;  // an IPv6 address without its brackets
  int port = 0;
};

// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]"; IPv6 addresses in brackets.
// Refuses other schemes, an empty host, a port outside 1..65535, and
// anything a broker address has no use for (user, path, query).
core::Result<MqttEndpoint> parse_mqtt_url(std::string_view url);

// "ladewart-" + the box's host with every character outside [A-Za-z0-9_-]
// replaced by '_': stable across restarts, so the broker replaces a stale
// session of ours instead of keeping two, and Home Assistant keeps the
// entities' identity.
std::string mqtt_client_id(std::string_view box_host);

// "HOST:PORT", an IPv6 address in brackets: how the log names the broker.
std::string mqtt_where(const MqttEndpoint& endpoint);

}  // namespace ladewartd
