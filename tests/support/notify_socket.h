#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace ladewartd {

// A test's own notification socket, as systemd would hold it: it receives
// what the service tells systemd (READY=1, WATCHDOG=1, STATUS=...).
class NotifySocket {
 public:
  // `abstract`: an abstract name ("@..."), else a path in the temp directory.
  explicit NotifySocket(bool abstract) {
    static int count = 0;
    const std::string unique =
        "ladewartd-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    name_ = abstract ? "@" + unique : "/tmp/" + unique;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (abstract) address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }

  // The next datagram within `bound`; none if none came.
  std::optional<std::string> next(std::chrono::milliseconds bound) {
    timeval t{static_cast<time_t>(bound.count() / 1000),
              static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Datagrams until one contains `text`, within `bound` in all.
  std::optional<std::string> until(std::string_view text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> got = next(std::max(left, std::chrono::milliseconds(1)));
      if (got && got->find(text) != std::string::npos) return got;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace ladewartd
