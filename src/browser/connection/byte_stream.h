#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.h"

namespace browser::connection {

// The byte pipe under a WebSocket connection: a TCP socket in the program,
// an in-memory script in tests.
//
// Threads: read_some by one thread at a time, write_all by one thread at a
// time, the two possibly at once; shutdown from any thread at any time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until at least one byte is there and reads at most
  // buffer.size() bytes; 0 means the peer ended the stream.
  virtual core::Result<std::size_t> read_some(std::span<char> buffer) = 0;

  // Writes every byte or fails.
  virtual core::Status write_all(std::string_view bytes) = 0;

  // Ends the stream in both directions. A read or write blocked at that
  // moment, and every later one, fails. Harmless when repeated.
  virtual void shutdown() = 0;
};

}  // namespace browser::connection
