#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "browser/connection/byte_stream.h"
#include "browser/connection/connection.h"
#include "browser/connection/frame.h"

namespace browser::connection {

// A Connection over the browser's debugging pipe (--remote-debugging-pipe):
// the browser reads commands on its descriptor 3 and writes replies and
// events on its descriptor 4. Each message is one JSON text followed by a
// NUL byte; JSON text never holds a raw NUL, so the byte alone marks the
// end. `stream` reads what the browser writes on 4 and writes what it
// reads on 3.
//
// Reader side (read_message: stream reads, buffer_) and writer side
// (write_message: stream writes) share no state, so one reader and one
// writer may run at once. close_connection only shuts the stream down,
// which wakes a blocked read; the stream is released by the destructor,
// which runs when neither a read nor a write can be in progress any more.
class PipeConnection final : public Connection {
 public:
  // A message longer than `max_message_size` bytes (without its NUL) is a
  // read error, found without holding more than the cap and its NUL in
  // memory; tests pass a small cap.
  explicit PipeConnection(std::unique_ptr<ByteStream> stream,
                          std::uint64_t max_message_size = kMaxMessageSize);

  // The next message; nullopt when the browser ends the stream between two
  // messages (it closed its descriptor 4 or exited). Errors: a stream that
  // ends inside a message ("unexpected EOF"), a message over the cap
  // ("pipe: message longer than N bytes"), stream errors, and the codec's
  // errors (invalid JSON: kind kJsonSyntax). After a codec error the next
  // message can still be read.
  core::Result<std::optional<core::Message>> read_message() override;
  // Sends the message's compact JSON and its NUL in one write.
  core::Status write_message(const core::Message& message) override;
  core::Status close_connection() override;

  // The room the reader's buffer holds now (tests: a long message does not
  // leave it large).
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

 private:
  const std::unique_ptr<ByteStream> stream_;
  const std::size_t max_message_size_;
  // Reader only. Bytes read and not yet handed out: the start of the next
  // message (and possibly whole messages behind it) from `start_` on;
  // `scanned_` (>= start_) is where the search for the next NUL goes on.
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace browser::connection
