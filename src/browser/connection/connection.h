#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/message.h"
#include "core/scope.h"
#include "core/unique_fd.h"

namespace browser::connection {

// One connection to the browser's DevTools: a WebSocket to its endpoint
// (WebSocketConnection) or its debugging pipe (PipeConnection).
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

  // Sends the message as compact JSON: one masked text frame on a
  // WebSocket, the text and a NUL on the pipe.
  virtual core::Status write_message(const core::Message& message) = 0;

  // Shuts the connection down without a close frame (the browser takes the
  // end of the pipe as its cue to exit).
  virtual core::Status close_connection() = 0;
};

// Connects to `endpoint` (ws://host[:port]/path) and performs the WebSocket
// handshake. Gives up when `scope` ends (its reason: "context deadline
// exceeded" when the caller's deadline passed).
core::Result<std::unique_ptr<Connection>> dial_devtools(const core::Scope& scope,
                                                        std::string_view endpoint);

// A connection over the browser's debugging pipe: `from_browser` reads what
// the browser writes on its descriptor 4, `to_browser` writes what it reads
// on its descriptor 3. Both must be stream sockets (socketpair ends), whose
// shutdown(2) lets close_connection wake a blocked read. Fails only when the
// system is out of descriptors.
core::Result<std::unique_ptr<Connection>> open_pipe_connection(core::UniqueFd from_browser,
                                                               core::UniqueFd to_browser);

}  // namespace browser::connection
