/*
 * Sends state strings, one datagram each, to the Unix socket named in the environment, and picks
 * up the watchdog interval set there. from_environment clears the variables it reads, so a second
 * call yields a notifier whose send returns false.
 */
#include "core/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace core {
namespace {

// The whole text must be digits: "12s" stops short of the end and gives nullopt, as do a sign, a
// leading space and overflow.
std::optional<unsigned long long> number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  unsigned long long value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

Notifier::Notifier(std::string socket, std::optional<std::chrono::microseconds> watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

Notifier Notifier::from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  std::optional<std::chrono::microseconds> watchdog;
  std::optional<unsigned long long> usec = number(std::getenv("WATCHDOG_USEC"));
  std::optional<unsigned long long> pid = number(std::getenv("WATCHDOG_PID"));
  // The interval is ours unless it names another process (one that started
  // us and handed the variables down).
  if (usec && *usec > 0 && (!pid || *pid == static_cast<unsigned long long>(::getpid()))) {
    watchdog = std::chrono::microseconds(*usec);
  }
  // Copies the socket name before unsetenv, which may invalidate the pointer from getenv.
  Notifier notifier(socket != nullptr ? socket : "", watchdog);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notifier;
}

bool Notifier::send(std::string_view state) const {
  if (socket_.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or an abstract name: '@' stands for the leading zero byte.
  if (socket_[0] != '/' && socket_[0] != '@') return false;
  if (socket_.size() > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  // Every byte within the length is part of an abstract name, so "@ab" counts 3 bytes and no
  // ending zero, while "/ab" counts 4.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  if (socket_[0] == '@') {
    address.sun_path[0] = '\0';
  } else if (socket_.size() < sizeof address.sun_path) {
    ++length;  // a path with its ending zero
  }
  // Non-blocking, so a receiver with a full queue makes sendto fail instead of holding up the
  // caller.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace core
