// Socket addresses as the HTTP server writes them: as text, as the client
// group a connection is counted against, and from a proxy's X-Forwarded-For.
#include "ladewartd/http/http_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/format.h"
#include "ladewartd/http/http_server.h"

namespace ladewartd {
namespace {

int port_of(const sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return 0;
}

}  // namespace

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

std::string endpoint_text(const sockaddr* address) {
  return address_text(address) + " " + std::to_string(port_of(address));
}

std::string client_group(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET6) return address_text(address);
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  // An IPv4 client of a dual-stack socket comes as ::ffff:a.b.c.d: it is
  // that IPv4 address, not a member of the IPv6 network ::/64 that all such
  // clients would otherwise share.
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
    return address_text(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 network = *v6;
  std::memset(network.sin6_addr.s6_addr + 8, 0, 8);
  return address_text(reinterpret_cast<const sockaddr*>(&network)) + "/64";
}

std::optional<std::string> forwarded_client_group(std::string_view forwarded_for) {
  // The proxy lists the client first and itself (and any proxy between)
  // after it. Proxies write the entry in several forms: a bare address, an
  // IPv4 address with its port (1.2.3.4:5555), an IPv6 address in brackets
  // with or without a port ([2001:db8::1]:443), with a zone (fe80::1%eth0),
  // or no address at all ("unknown", and the Supervisor's "None" when
  // nothing came in).
  std::string_view first = core::trim(forwarded_for.substr(0, forwarded_for.find(',')));
  if (first.empty()) return std::nullopt;
  std::string_view address = first;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    address = close == std::string_view::npos ? std::string_view() : address.substr(1, close - 1);
  } else if (const std::size_t colon = address.find(':');
             colon != std::string_view::npos && colon == address.rfind(':')) {
    address = address.substr(0, colon);  // one colon: IPv4 and a port
  }
  address = address.substr(0, address.find('%'));
  const std::string text(address);
  sockaddr_storage storage{};
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return std::string(kUnnamedForwardedClients);
  }
  return client_group(reinterpret_cast<const sockaddr*>(&storage));
}

}  // namespace ladewartd
