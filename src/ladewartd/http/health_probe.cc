#include "ladewartd/http/health_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace ladewartd {
namespace {

using Clock = std::chrono::steady_clock;

// The socket address to connect to; false for a host that is no numeric
// address (the probe resolves no names: it asks its own machine).
bool to_socket_address(const ListenAddress& address, sockaddr_storage& out, socklen_t& length) {
  const auto port = htons(static_cast<std::uint16_t>(address.port));
  std::string host = address.host;
  if (host == "localhost" || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool probe_health(const ListenAddress& address, std::chrono::nanoseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  sockaddr_storage to{};
  socklen_t to_length = 0;
  if (!to_socket_address(address, to, to_length)) return false;
  const core::UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), to_length) != 0) {
    if (errno != EINPROGRESS || !ready(fd.get(), POLLOUT, deadline)) return false;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      return false;
    }
  }
  // The request is far smaller than any socket buffer: one send takes it.
  static constexpr std::string_view kRequest =
      "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  // The status line decides; the rest of the reply is not needed.
  static constexpr std::string_view kHealthy = "HTTP/1.1 200 ";
  std::string reply;
  while (reply.size() < kHealthy.size() && ready(fd.get(), POLLIN, deadline)) {
    char buffer[64];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  return reply.starts_with(kHealthy);
}

}  // namespace ladewartd
