#pragma once

#include <memory>
#include <string>

#include "browser/connection/socket_stream.h"
#include "core/scope.h"

namespace browser::connection {

// Connects a non-blocking TCP socket to `host`:`port` (a numeric port).
// Gives up when `scope` ends, with the scope's reason behind
// "dial tcp HOST:PORT: "; a refused or failed connect reads like
// "dial tcp 127.0.0.1:1: connect: connection refused". Name resolution
// itself is not abandonable.
core::Result<std::unique_ptr<SocketStream>> connect_tcp(const core::Scope& scope,
                                                        const std::string& host,
                                                        const std::string& port);

}  // namespace browser::connection
