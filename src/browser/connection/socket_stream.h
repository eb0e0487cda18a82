#pragma once

#include <atomic>
#include <memory>

#include "browser/connection/byte_stream.h"
#include "core/error.h"
#include "core/unique_fd.h"

namespace browser::connection {

// Stream sockets as a ByteStream: one socket both ways (the TCP connection
// of the WebSocket transport), or one socket to read and another to write
// (the two socketpairs of the pipe transport). Owns the sockets and an
// eventfd.
//
// Every wait is a poll on the socket together with the eventfd, so
// shutdown() (which sets the eventfd) wakes a blocked read or write at once,
// whatever the kernel does with the half-closed socket. The descriptors are
// closed only by the destructor: closing a socket in shutdown() while
// another thread may still poll it would let the number be reused by an
// unrelated file under that thread's feet. Writes use MSG_NOSIGNAL, so a
// peer that has gone gives EPIPE, never SIGPIPE.
class SocketStream final : public ByteStream {
 public:
  // Takes over `read_end` and `write_end` (for one socket both ways: the
  // socket as read_end, write_end empty) and `wake`, an eventfd that is not
  // signalled (made here when empty). Fails only when no eventfd can be
  // made; the sockets are closed then.
  static core::Result<std::unique_ptr<SocketStream>> adopt(core::UniqueFd read_end,
                                                           core::UniqueFd write_end = {},
                                                           core::UniqueFd wake = {});
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  core::Result<std::size_t> read_some(std::span<char> buffer) override;
  core::Status write_all(std::string_view bytes) override;
  void shutdown() override;

 private:
  SocketStream(int read_fd, int write_fd, int wake_fd)
      : read_fd_(read_fd), write_fd_(write_fd), wake_fd_(wake_fd) {}
  // Waits until `fd` is ready for `events` or the stream is shut down.
  core::Status wait_for(int fd, short events, const char* op);

  const int read_fd_;
  const int write_fd_;  // equal to read_fd_ for a single socket
  const int wake_fd_;   // readable once shutdown() was called
  std::atomic<bool> shut_down_{false};
};

// The system's reason in the lower case of the program's other error texts
// ("connection refused", not "Connection refused").
std::string errno_text(int err);

// Makes the eventfd `fd` readable.
void signal_eventfd(int fd);

}  // namespace browser::connection
