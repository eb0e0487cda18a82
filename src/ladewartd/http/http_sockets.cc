// The HTTP server's own sockets: the listening one it binds, and the probe
// that asks it, as a client would, whether it answers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "ladewartd/http/http_addresses.h"
#include "ladewartd/http/http_server.h"

namespace ladewartd {

core::Result<int> HttpServer::bind(const ListenAddress& listen) {
  const std::string where = listen.host + ":" + std::to_string(listen.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(listen.port);
  if (int rc = ::getaddrinfo(listen.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return core::fail("cannot listen on " + where + ": " + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // The backlog holds connections the server has not taken yet; the
    // connection limit decides what it keeps.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
        ::listen(fd, static_cast<int>(limits_.max_connections)) != 0) {
      failure = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    int got = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = fd;
    // The probe connects where clients do; to a wildcard, over loopback.
    probe_to_ = bound;
    probe_to_length_ = size;
    if (bound.ss_family == AF_INET) {
      auto* to = reinterpret_cast<sockaddr_in*>(&probe_to_);
      if (to->sin_addr.s_addr == htonl(INADDR_ANY)) to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (bound.ss_family == AF_INET6) {
      auto* to = reinterpret_cast<sockaddr_in6*>(&probe_to_);
      if (IN6_IS_ADDR_UNSPECIFIED(&to->sin6_addr)) to->sin6_addr = in6addr_loopback;
    }
    return got;
  }
  ::freeaddrinfo(found);
  return core::fail("cannot listen on " + where + ": " + failure);
}

bool HttpServer::probe(std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Not daemon_ (stop() owns it): a server not started, or stopped, refuses
  // the connection or leaves it unanswered.
  if (probe_to_length_ == 0) return false;
  const int fd = ::socket(probe_to_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // From the address it connects to, on a port of its own: the end the
  // server sees, known before the server does.
  sockaddr_storage from = probe_to_;
  if (from.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&from)->sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = 0;
  }
  socklen_t from_length = probe_to_length_;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &from_length) != 0) {
    ::close(fd);
    return false;
  }
  const std::string me = endpoint_text(reinterpret_cast<sockaddr*>(&from));
  {
    core::MutexLock lock(clients_mu_);
    probes_.insert(me);
  }
  // Waits for `events` until the deadline.
  auto ready = [&](short events) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&probe_to_), probe_to_length_) == 0 ||
      (errno == EINPROGRESS && ready(POLLOUT))) {
    int failure = 0;
    socklen_t length = sizeof failure;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    static constexpr std::string_view kRequest =
        "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    const auto size = static_cast<ssize_t>(kRequest.size());
    if (failure == 0 && ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == size) {
      std::string reply;
      while (reply.size() < 12 && ready(POLLIN)) {
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
        if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
      }
      answered = reply.starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  core::MutexLock lock(clients_mu_);
  probes_.erase(me);
  return answered;
}

}  // namespace ladewartd
