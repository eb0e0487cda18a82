#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/scope.h"

namespace browser::launch {

// Finds the DevTools endpoint in the browser's merged output. The browser
// writes "DevTools listening on ws://..." on a line of its own once its
// debugging server is up; everything before it (warnings, a launcher
// script's complaints, empty lines) is kept for the failure text.
// Not thread-safe; one per launch.
class EndpointScanner {
 public:
  // Takes the next bytes of output; the endpoint once a complete endpoint
  // line has been seen (later bytes are not looked at).
  std::optional<std::string> feed(std::string_view bytes);
  // "chrome failed to start:\n" and every complete line seen, each with its
  // line feed; an unfinished last line is left out.
  core::Error failure() const;

 private:
  std::string partial_;    // the current line, not yet ended by a line feed
  std::string collected_;  // complete non-endpoint lines
};

// Reads `fd` until the endpoint line; fails with the scanner's failure text
// when the output ends or cannot be read first, with "websocket url timeout
// reached" at `deadline`, and with the scope's reason when `scope` ends.
// Does not close `fd`.
core::Result<std::string> read_endpoint(int fd, std::chrono::steady_clock::time_point deadline,
                                        const core::Scope& scope);

}  // namespace browser::launch
