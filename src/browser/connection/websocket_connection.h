#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "browser/connection/byte_stream.h"
#include "browser/connection/connection.h"
#include "browser/connection/frame.h"

namespace browser::connection {

// A Connection over a ByteStream on which the handshake is done.
//
// Reader side (read_message: stream reads, pending_) and writer side
// (write_message: frame encoding, stream writes) share no state, so one
// reader and one writer may run at once. close_connection only shuts the
// stream down; the stream (and its socket) is released by the destructor,
// which runs when neither a read nor a write can be in progress any more.
class WebSocketConnection final : public Connection {
 public:
  // `pending` holds bytes that arrived behind the handshake response; they
  // are the start of the first frame and are read before the stream. A
  // message longer than `max_message_size` bytes is a read error (see
  // check_message_size); tests pass a small one.
  explicit WebSocketConnection(std::unique_ptr<ByteStream> stream, std::string pending = {},
                               std::uint64_t max_message_size = kMaxMessageSize);

  core::Result<std::optional<core::Message>> read_message() override;
  core::Status write_message(const core::Message& message) override;
  core::Status close_connection() override;

 private:
  // Reads exactly `n` bytes and appends them to `out`. Short reads go
  // through pending_, a buffer of up to 16 KiB that may read ahead beyond
  // the frame being read (into the next frames); what it holds is consumed
  // first by the next call. Long reads go straight into `out`. An end of
  // stream is "EOF" when `message_start` and nothing was read, else
  // "unexpected EOF", both of kind kEndOfStream.
  core::Status read_exact(std::size_t n, std::string& out, bool message_start = false);
  // Reads `length` payload bytes into `out` (appending, or dropping them
  // when out is null) in bounded steps: a frame's declared length reserves
  // no memory before the bytes are actually there.
  core::Status read_payload(std::uint64_t length, std::string* out);
  core::Result<FrameHeader> read_header(bool message_open);

  const std::unique_ptr<ByteStream> stream_;
  std::string pending_;  // reader only: read-ahead bytes, consumed from the front
  std::size_t pending_pos_ = 0;
  const std::uint64_t max_message_size_;
};

}  // namespace browser::connection
