#include "browser/connection/endpoint.h"

#include "core/format.h"
#include "core/port.h"

namespace browser::connection {
core::Result<Endpoint> parse_endpoint(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return core::fail("bad endpoint " + core::quote(address) + ": " + std::string(why));
  };
  constexpr std::string_view kScheme = "ws://";
  if (address.substr(0, kScheme.size()) != kScheme) {
    return bad("not a ws:// address");
  }
  std::string_view rest = address.substr(kScheme.size());
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t path_start = rest.find_first_of("/?");
  Endpoint e;
  e.authority = std::string(rest.substr(0, path_start));
  std::string_view target =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // Built by append rather than "/" + std::string(target): g++ 12 warns
  // falsely (-Wrestrict) about that operator+ once it is inlined.
  if (target.empty() || target.front() == '?') e.target = "/";
  e.target.append(target);

  std::string_view authority = e.authority;
  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");
  std::string_view port;
  // Brackets enclose an IPv6 address, whose own colons must not be taken for the port separator:
  // "[::1]:9222" gives host "::1" and port "9222".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in host");
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after host");
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (e.host.empty()) return bad("no host");
  if (port.empty()) {
    e.port = "80";
  } else if (core::parse_port(port)) {
    e.port = std::string(port);
  } else {
    return bad("invalid port");
  }
  return e;
}

}  // namespace browser::connection
