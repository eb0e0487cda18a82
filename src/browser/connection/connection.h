#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/message.h"
#include "core/scope.h"

namespace browser::connection {

// One WebSocket connection to the browser's DevTools endpoint.
//
// Threads: read_message is called by one thread at a time (the session's
// connection reader), write_message by one thread at a time (the router);
// the two may run at the same time. close_connection may be called from any
// thread, also while a read is blocked; the blocked read then fails.
class Connection {
 public:
  virtual ~Connection() = default;

  // The next message; nullopt when the browser said it is closing (a close
  // frame). A ping yields an empty Message. Errors, by kind: kEndOfStream
  // (the stream ended: "EOF" between messages, "unexpected EOF" inside
  // one), kBadMessage (a framing violation, "invalid websocket message", a
  // message that does not decode), kMessageTooLarge (over the cap),
  // kJsonSyntax (invalid JSON); a socket error is kOther.
  virtual core::Result<std::optional<core::Message>> read_message() = 0;

  // Sends the message as one masked text frame of compact JSON.
  virtual core::Status write_message(const core::Message& message) = 0;

  // Closes the socket without a close frame.
  virtual core::Status close_connection() = 0;
};

// Connects to `endpoint` (ws://host[:port]/path) and performs the WebSocket
// handshake. Gives up when `scope` ends (its reason: "context deadline
// exceeded" when the caller's deadline passed).
core::Result<std::unique_ptr<Connection>> dial_devtools(const core::Scope& scope,
                                                        std::string_view endpoint);

}  // namespace browser::connection
