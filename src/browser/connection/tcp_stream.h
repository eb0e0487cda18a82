#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "browser/connection/byte_stream.h"
#include "core/scope.h"

namespace browser::connection {

// A connected TCP socket as a ByteStream. Owns the socket and an eventfd.
//
// The socket is non-blocking; every wait is a poll on the socket together
// with the eventfd, so shutdown() (which sets the eventfd) wakes a blocked
// read or write at once, whatever the kernel does with the half-closed
// socket. The descriptors are closed only by the destructor: closing the
// socket in shutdown() while another thread may still poll it would let the
// number be reused by an unrelated file under that thread's feet.
class TcpStream final : public ByteStream {
 public:
  // Connects to `host`:`port` (a numeric port). Gives up when `scope` ends,
  // with the scope's reason behind "dial tcp HOST:PORT: "; a refused or
  // failed connect reads like "dial tcp 127.0.0.1:1: connect: connection
  // refused". Name resolution itself is not abandonable.
  static core::Result<std::unique_ptr<TcpStream>> connect(const core::Scope& scope,
                                                          const std::string& host,
                                                          const std::string& port);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  core::Result<std::size_t> read_some(std::span<char> buffer) override;
  core::Status write_all(std::string_view bytes) override;
  void shutdown() override;

 private:
  TcpStream(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // Waits until the socket is ready for `events` or the stream is shut down.
  core::Status wait_for(short events, const char* op);

  const int fd_;
  const int wake_fd_;  // readable once shutdown() was called
  std::atomic<bool> shut_down_{false};
};

}  // namespace browser::connection
