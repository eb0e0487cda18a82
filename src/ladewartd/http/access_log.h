#pragma once

#include <chrono>
#include <string>

#include "ladewartd/http/http_message.h"

namespace ladewartd {

// The access log's line for one request: client address, method, path,
// status and milliseconds ("127.0.0.1 GET /status 200 12ms"); the service
// sends it through the logger's access line, which a stalled standard error
// cannot hold up.
//
// The server has percent-decoded the path, so a client could put a line
// feed in it and forge log lines: in the method and the path, control
// characters become '?', and each is cut after 200 bytes (a path may be up
// to the header limit long; no real one comes near that).
std::string access_line(const HttpRequest& request, int status, std::chrono::nanoseconds took);

}  // namespace ladewartd
