#include "browser/connection/tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

namespace browser::connection {
namespace {

// Connects one non-blocking socket to `address`; waits with the eventfd.
// Returns the socket or the connect error (errno); -1 with err 0 when woken.
int connect_one(const addrinfo& address, int wake_fd, int& err) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    break;
  }
  if (fds[1].revents != 0) {
    err = 0;
    ::close(fd);
    return -1;
  }
  int so_error = 0;
  socklen_t length = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
  if (so_error != 0) {
    err = so_error;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<SocketStream>> connect_tcp(const core::Scope& scope,
                                                        const std::string& host,
                                                        const std::string& port) {
  const std::string prefix =
      "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port +
      ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses); rc != 0) {
    return core::fail("dial tcp: lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(addresses, &::freeaddrinfo);

  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return core::fail(prefix + "eventfd: " + errno_text(errno));
  int err = 0;
  int fd = -1;
  {
    // Sets the eventfd when the scope ends, which wakes the wait in
    // connect_one. Removed at the end of this block: from then on the
    // eventfd belongs to shutdown().
    std::stop_callback on_end(scope.token(), [wake_fd] { signal_eventfd(wake_fd); });
    for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
      fd = connect_one(*a, wake_fd, err);
      if (fd < 0 && err == 0) break;  // woken: the scope ended
    }
  }
  // Checked after the callback is gone, so a scope that ended at any moment
  // of the connect is seen here and never leaves a signalled eventfd behind
  // in a stream that is handed out.
  if (fd < 0 || scope.ended()) {
    if (fd >= 0) ::close(fd);
    ::close(wake_fd);
    if (scope.ended()) return core::fail(scope.reason().wrapped(prefix));
    return core::fail(prefix + "connect: " + errno_text(err));
  }
  return SocketStream::adopt(core::UniqueFd(fd), {}, core::UniqueFd(wake_fd));
}

}  // namespace browser::connection
