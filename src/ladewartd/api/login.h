#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"

namespace ladewartd {

// The time since the system booted, suspend included (CLOCK_BOOTTIME). A
// login session lasts by it: steady_clock stops while the machine sleeps,
// so a laptop or a Pi suspended for nights would keep a 30-day session for
// months, and the wall clock (system_clock) jumps when it is set, which a
// Pi without a clock of its own does at every boot once NTP answers, by as
// far as its saved time was off. Sessions live in memory only, so a clock
// that starts again at boot loses nothing.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// The sessions of POST /login: a browser that gave the token once holds a
// random session id in a cookie instead of the token. The ids live in
// memory only (a restart logs everyone out), at most `max_sessions` of them
// (a new one evicts the oldest), each for `lifetime` from its login, by the
// BootClock: 30 days after the login it has ended, however long the machine
// slept meanwhile.
//
// Only a digest of each id is kept, and an id is found by its digest: the
// time a lookup takes tells nothing about the ids, and the memory holds
// nothing that could be sent as a cookie.
//
// Any thread.
class Sessions {
 public:
  using Clock = BootClock;

  struct Settings {
    std::size_t max_sessions = 64;
    std::chrono::seconds lifetime{30 * 24 * 60 * 60};
  };

  explicit Sessions(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // A new session: its id, 64 hex characters from 32 random bytes. An error
  // when the system gave no random bytes.
  core::Result<std::string> create();
  // Whether `id` is a session that has neither ended nor expired.
  bool valid(std::string_view id) const;
  // Ends the session `id`; nothing when there is none.
  void end(std::string_view id);

 private:
  const Settings settings_;
  const std::function<Clock::time_point()> now_;

  mutable core::Mutex mu_;
  std::map<std::string, Clock::time_point> created_ GUARDED_BY(mu_);  // by digest of the id
};

// How wrong credentials are slowed: a wrong token at POST /login, a wrong
// or foreign Authorization header, a session cookie that is unknown or has
// expired. Each one's answer waits `first` after its client's first
// failure, twice as long after each further one, at most `longest`; a right
// token at POST /login, or `forget` without a failure, starts the client
// over. All kinds count together, so a guesser gains nothing by moving from
// the login to a Bearer header on another path.
//
// Clients count by group (an IPv4 address, an IPv6 /64: see client_group),
// at most `max_clients` of them. When the table is full a new group takes
// the place of one that has been forgotten (quiet for `forget`); while none
// has, the new groups all share one overflow count. No entry is pushed out
// early, so guessing from many addresses can neither grow the memory nor
// reset another guesser's count: it only makes the shared count, and with
// it every newcomer's wait, grow. A right credential is never held up by
// any of this.
//
// The waits run on the requests' own threads. The server has a thread per
// connection, so a wait holds what the connection holds anyway, and the
// connection limits (in all, per client group, room kept for new clients)
// bound how many a guesser can hold: about one guess a second per group
// once the waits have reached `longest`. Any thread.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds longest{8'000};
    std::chrono::minutes forget{15};
    std::size_t max_clients = 256;
  };

  explicit LoginThrottle(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // Counts a wrong credential from the client group `group`; how long its
  // answer waits.
  std::chrono::milliseconds failed(const std::string& group);
  // A right token at POST /login: the group starts over (the shared
  // overflow count does not).
  void succeeded(const std::string& group);

  // Waits `delay`, or until stop(). Any thread.
  void pause(std::chrono::milliseconds delay);
  // Ends every pause, now and later. Harmless twice.
  void stop();

 private:
  struct Client {
    int failures = 0;
    Clock::time_point last{};
  };

  // The delay after a failure of `client`, counted now.
  std::chrono::milliseconds count_locked(Client& client, Clock::time_point now) REQUIRES(mu_);

  const Settings settings_;
  const std::function<Clock::time_point()> now_;

  core::Mutex mu_;
  std::condition_variable cv_;  // stop
  // By client group; at most max_clients.
  std::map<std::string, Client> clients_ GUARDED_BY(mu_);
  Client overflow_ GUARDED_BY(mu_);  // the groups that found the table full
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The value of the cookie `name` in a Cookie header ("a=1; b=2"); empty
// when it is absent.
std::string_view cookie_value(std::string_view header, std::string_view name);

// The value of `key` in an application/x-www-form-urlencoded body, decoded
// ('+' a space, %XX a byte); nothing when absent or malformed.
std::optional<std::string> form_value(std::string_view body, std::string_view key);

}  // namespace ladewartd
