#pragma once

// The HTTP server's own words for a socket address, shared by its files:
// the address as text, and the "address port" a probe is known by.

#include <sys/socket.h>

#include <string>

namespace ladewartd {

// The address alone ("127.0.0.1", "::1"); "?" for one of another family.
std::string address_text(const sockaddr* address);
// A probe is known by its own end's address and port, which it has bound
// before connecting.
std::string endpoint_text(const sockaddr* address);

}  // namespace ladewartd
