/*
 * Moves bytes over sockets that another thread can interrupt. Reads and writes first try the
 * socket without blocking, and only when it is not ready do they poll it together with the
 * eventfd, then try again. Shutdown sets a flag, shuts the sockets and signals the eventfd, so an
 * operation that is running or starts later fails with the closed text.
 */
#include "browser/connection/socket_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace browser::connection {
namespace {

constexpr const char* kClosedText = "use of closed network connection";

}  // namespace

void signal_eventfd(int fd) {
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, i.e. it is readable anyway.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

std::string errno_text(int err) {
  std::string text = std::strerror(err);
  // A second character up to 'Z' keeps the capital: "Broken pipe" becomes "broken pipe", while
  // "RFS specific error" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

core::Result<std::unique_ptr<SocketStream>> SocketStream::adopt(core::UniqueFd read_end,
                                                                core::UniqueFd write_end,
                                                                core::UniqueFd wake) {
  if (!wake) wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return core::fail("eventfd: " + errno_text(errno));
  const int wake_fd = wake.release();
  const int read_fd = read_end.release();
  const int write_fd = write_end ? write_end.release() : read_fd;
  return std::unique_ptr<SocketStream>(new SocketStream(read_fd, write_fd, wake_fd));
}

SocketStream::~SocketStream() {
  ::close(read_fd_);
  // With one socket both numbers are equal, and a second close could hit a descriptor just opened
  // elsewhere.
  if (write_fd_ != read_fd_) ::close(write_fd_);
  ::close(wake_fd_);
}

core::Status SocketStream::wait_for(int fd, short events, const char* op) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::fail(std::string(op) + ": " + errno_text(errno));
    break;
  }
  // Shutdown wins when the socket is ready too. Error or hang-up flags on the socket count as
  // ready, so the caller's retry gets the actual error from recv or send.
  if (fds[1].revents != 0 || shut_down_.load()) {
    return core::fail(std::string(op) + ": " + kClosedText);
  }
  return {};
}

core::Result<std::size_t> SocketStream::read_some(std::span<char> buffer) {
  while (true) {
    if (shut_down_.load()) return core::fail(std::string("read: ") + kClosedText);
    // MSG_DONTWAIT keeps even a blocking socket from waiting here, where the eventfd could not
    // wake it.
    ssize_t n = ::recv(read_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // After shutdown() the kernel reports end of stream; that is our
      // close, not the peer's.
      if (n == 0 && shut_down_.load()) return core::fail(std::string("read: ") + kClosedText);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::fail("read: " + errno_text(errno));
    }
    if (auto ready = wait_for(read_fd_, POLLIN, "read"); !ready) return core::fail(ready.error());
  }
}

core::Status SocketStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (shut_down_.load()) return core::fail(std::string("write: ") + kClosedText);
    ssize_t n = ::send(write_fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: 4 of 10 bytes leaves 6 for the next round. A later failure
      // does not tell how much was already sent.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::fail("write: " + errno_text(errno));
    }
    if (auto ready = wait_for(write_fd_, POLLOUT, "write"); !ready) {
      return core::fail(ready.error());
    }
  }
  return {};
}

void SocketStream::shutdown() {
  // The flag is set before the sockets are shut, so a reader that then gets 0 bytes can tell this
  // close from the peer's.
  if (shut_down_.exchange(true)) return;
  ::shutdown(read_fd_, SHUT_RDWR);
  if (write_fd_ != read_fd_) ::shutdown(write_fd_, SHUT_RDWR);
  // Nothing here reads the eventfd back, so it stays readable and ends later polls at once.
  signal_eventfd(wake_fd_);
}

}  // namespace browser::connection
