/*
 * Turns the broker's URL into host, port and TLS flag, makes an MQTT client id from the box's
 * host, and writes an endpoint back as text. Parsing takes the URL apart from the left: scheme,
 * then host, then port, and the first thing that does not fit ends it with an error. An IPv6 host
 * is stored without its brackets, and the way back to text relies on that.
 */
#include "ladewartd/mqtt/mqtt_settings.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/format.h"
#include "core/port.h"

namespace ladewartd {
namespace {

bool host_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

core::Result<MqttEndpoint> parse_mqtt_url(std::string_view url) {
  const auto bad = [&](std::string_view why) {
    return core::fail("invalid MQTT URL " + core::quote(url) + ": " + std::string(why));
  };
  MqttEndpoint endpoint;
  // A scheme is case-insensitive; the host is passed on as written.
  std::string scheme(url.substr(0, std::min(url.size(), std::size_t{8})));
  // The cast matters: std::tolower() is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest;
  if (scheme.starts_with("mqtt://")) {
    rest = url.substr(7);
    endpoint.port = 1883;
  } else if (scheme.starts_with("mqtts://")) {
    rest = url.substr(8);
    endpoint.tls = true;
    endpoint.port = 8883;
  } else {
    return bad("the scheme must be mqtt:// or mqtts://");
  }
  // The URL is not logged here: whoever wrote user:password@ into it would
  // find the password in the log.
  if (rest.find('@') != std::string_view::npos) {
    return core::fail(
        "invalid MQTT URL: it must not carry a user or password (they have options of their own)");
  }
  // Forgives one closing slash; a second one is still there for the next check and is refused as a
  // path.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return bad("a broker address has no path, query or fragment");
  }
  std::string_view host = rest;
  std::string_view port;
  // Kept apart from `port`, so "box:" hands an empty port to parse_port() instead of passing for a
  // URL without one.
  bool has_port = false;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("the IPv6 address lacks its ']'");
    // For "[::1]:1884" the bracket closes at 4, so the host is the 3 characters "::1" and ":1884"
    // is left over for the port.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("only a port may follow the IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return bad("not an IPv6 address in the brackets");
    }
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
      // An unbracketed "::1" splits at its first colon, and the second colon, now in the port,
      // gives it away.
      if (port.find(':') != std::string_view::npos) {
        return bad("an IPv6 address goes in brackets");
      }
    }
    if (!std::all_of(host.begin(), host.end(), host_char_ok)) {
      return bad("the host has characters no host name has");
    }
  }
  if (host.empty()) return bad("the host is missing");
  if (has_port) {
    const std::optional<int> number = core::parse_port(port);
    if (!number || *number == 0) return bad("the port must be 1 to 65535");
    endpoint.port = *number;
  }
  endpoint.host = std::string(host);
  return endpoint;
}

// Unlike in a host name, a dot is replaced too: "box.local" gives "ladewart-box_local".
// discovery_messages() uses the client id as one topic level and in each unique_id, so a different
// mapping would make Home Assistant see new entities.
std::string mqtt_client_id(std::string_view box_host) {
  std::string id = "ladewart-";
  for (char c : box_host) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    id += keep ? c : '_';
  }
  return id;
}

// A colon in the host can only mean IPv6 after parse_mqtt_url(); the brackets keep it apart from
// the port, as in "[::1]:1883".
std::string mqtt_where(const MqttEndpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

}  // namespace ladewartd
