#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The service manager's notification socket, as systemd hands it to a
// service of Type=notify: $NOTIFY_SOCKET names a datagram socket (a path, or
// an abstract name when it starts with '@'), each datagram is one or more
// "NAME=value" lines ("READY=1", "WATCHDOG=1", "STATUS=..."). With
// WatchdogSec= set, $WATCHDOG_USEC tells the interval within which a
// "WATCHDOG=1" must come, and $WATCHDOG_PID, when set, the process meant.
class Notifier {
 public:
  Notifier() = default;  // none: send() does nothing
  Notifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);

  // From the environment, which it then clears of the three names, so that
  // no child (a browser) takes the socket for its own. Changes the
  // environment: call before other threads start.
  static Notifier from_environment();

  bool enabled() const { return !socket_.empty(); }
  // The watchdog interval, when the manager asks for pings.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  // Sends one datagram; false when there is no socket or it was not taken.
  // Never blocks. Any thread.
  bool send(std::string_view state) const;

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace core
