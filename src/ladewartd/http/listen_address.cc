/*
 * Splits a listen address into host and port, joins them again, and judges a host on its own: its
 * numeric form and whether it is loopback. Parsing checks the brackets and the port but not the
 * host itself, so a name passes. The judging functions rely on inet_pton, which takes no brackets,
 * and so expect the host as the parser leaves it.
 */
#include "ladewartd/http/listen_address.h"

#include <arpa/inet.h>

#include <optional>

#include "core/port.h"

namespace ladewartd {

core::Result<ListenAddress> parse_listen_address(std::string_view text) {
  const std::string invalid = "invalid listen address \"" + std::string(text) +
                              "\" (want ADDR:PORT, e.g. 127.0.0.1:8468)";
  // The last colon, since an IPv6 host has its own: "[::1]:8468" splits into "[::1]" and "8468".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return core::fail(invalid);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    // Two characters would be "[]", with no address inside.
    if (host.size() < 3 || host.back() != ']') return core::fail(invalid);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return core::fail(invalid);  // an IPv6 address needs its brackets
  }
  const std::optional<int> port = core::parse_port(port_text);  // 0: the system picks one
  if (!port) return core::fail(invalid);
  return ListenAddress{std::string(host), *port};
}

std::optional<std::string> numeric_address(std::string_view text) {
  const std::string given(text);
  char out[INET6_ADDRSTRLEN] = "";
  in_addr v4{};
  if (::inet_pton(AF_INET, given.c_str(), &v4) == 1) {
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, given.c_str(), &v6) == 1) {
    return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
  }
  return std::nullopt;
}

std::string format_listen_address(const ListenAddress& address) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace ladewartd
