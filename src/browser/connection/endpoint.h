#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace browser::connection {

// A ws:// address split into what the dial needs.
struct Endpoint {
  std::string authority;  // host part as written, port included: the Host header
  std::string host;       // without brackets and port, for name resolution
  std::string port;       // "80" when the address names none
  std::string target;     // path and query for the request line; "/" at least
};

// Parses "ws://host[:port]/path[?query]". A fragment is dropped; user info,
// other schemes and a non-numeric port are refused.
core::Result<Endpoint> parse_endpoint(std::string_view address);

}  // namespace browser::connection
