#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ladewartd {

// Where the service listens.
struct ListenAddress {
  std::string host;  // as given, without the brackets of an IPv6 address
  int port = 0;

  bool operator==(const ListenAddress&) const = default;
};

// "ADDR:PORT"; ADDR may be an IPv6 address in brackets ("[::1]:8468").
core::Result<ListenAddress> parse_listen_address(std::string_view text);
// The other way round: "127.0.0.1:8468", "[::1]:8468".
std::string format_listen_address(const ListenAddress& address);

// True for addresses only this machine can reach: 127.0.0.0/8, ::1 and
// "localhost".
bool is_loopback(std::string_view host);

// A numeric IPv4 or IPv6 address in inet_ntop's form ("::ffff:0:1" for
// "0::FFFF:0:1"); nothing for a name or anything malformed.
std::optional<std::string> numeric_address(std::string_view text);

}  // namespace ladewartd
