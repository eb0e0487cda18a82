#pragma once

#include <chrono>

#include "ladewartd/http/listen_address.h"

namespace ladewartd {

// Asks a running service whether it is healthy, for a container's health
// check (`ladewartd -probe ADDR:PORT`), where no HTTP client may be in the
// image: one GET /healthz to `address`, answered with 200 within `wait`.
// An unspecified address (0.0.0.0, ::), which a service may listen on but no
// client can connect to, is asked on loopback instead; so is the address
// "localhost". /healthz needs no token, and its Host "localhost" passes the
// service's Host check on every listener. Any thread; blocks at most `wait`.
bool probe_health(const ListenAddress& address, std::chrono::nanoseconds wait);

}  // namespace ladewartd
