#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// How guessing is bounded: a wrong token at POST /login, a wrong Bearer
// token, a session cookie that is unknown or has expired. Nothing waits:
// each credential gets its answer at once, and what is bounded is how many
// verdicts (right or wrong) a client group can have.
//
// - A credential this group has already been told is wrong (one of its last
//   `remembered` wrong ones) is wrong again at once, without counting: a
//   client repeating an old token or a cookie from before a restart learns
//   nothing new, and must not crowd out the right token of someone beside
//   it.
// - Any other credential is a guess and takes one verdict from the group's
//   budget: `free` of them at once, then one more each `per_verdict`. A
//   right one gives its verdict back, so a client that knows the token
//   never uses the budget up.
// - While the budget is spent, the group's credentials are not weighed at
//   all, the right one included: otherwise the one that is answered tells
//   the guesser which it is. (A valid session is served before this: it was
//   given to someone who knew the token.)
//
// Clients count by group (an IPv4 address, an IPv6 /64: see client_group),
// at most `max_clients` of them. When the table is full a new group takes
// the place of one that has been forgotten (quiet for `forget`, its budget
// whole again); while none has, the new groups all share one overflow
// entry. No entry is pushed out early, so guessing from many addresses can
// neither grow the memory nor reset another guesser's budget: it only
// spends the shared one, which every newcomer uses. Any thread.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int free = 5;                                  // verdicts at once
    std::chrono::milliseconds per_verdict{5'000};  // then one each (0.2 a second)
    std::chrono::minutes forget{15};
    std::size_t max_clients = 256;
    std::size_t remembered = 8;  // wrong credentials kept per group
  };

  explicit LoginThrottle(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  enum class Ask {
    kWeigh,        // weigh it, then right() or wrong()
    kKnownWrong,   // wrong, as this group was told before
    kOverBudget,   // not weighed: retry_after
  };
  struct Answer {
    Ask ask = Ask::kWeigh;
    std::chrono::seconds retry_after{0};  // kOverBudget: when a verdict is free again
  };
  // Before the credential with SHA-256 `digest` from client group `group`
  // is weighed. kWeigh has taken a verdict from the budget.
  Answer ask(const std::string& group, const std::string& digest);
  // The credential asked about (kWeigh) was right: its verdict goes back.
  void right(const std::string& group);
  // The credential asked about (kWeigh) was wrong: remembered as such.
  void wrong(const std::string& group, const std::string& digest);
  // A credential that is weighed without the budget (a session id, which
  // nobody guesses) was wrong: whether the group had sent it before, in
  // which case it is remembered anew.
  bool wrong_before(const std::string& group, const std::string& digest);

 private:
  struct Client {
    // The budget as the time it is spent up to (at most free * per_verdict
    // ahead of now; in the past: whole).
    Clock::time_point spent_until{};
    Clock::time_point last{};           // last ask
    std::deque<std::string> wrong;      // digests, newest last
  };

  // The entry of `group`; the overflow entry when the table is full.
  Client& client_locked(const std::string& group, Clock::time_point now) REQUIRES(mu_);

  const Settings settings_;
  const std::function<Clock::time_point()> now_;

  core::Mutex mu_;
  // By client group; at most max_clients.
  std::map<std::string, Client> clients_ GUARDED_BY(mu_);
  Client overflow_ GUARDED_BY(mu_);  // the groups that found the table full
};

// The value of the cookie `name` in a Cookie header ("a=1; b=2"); empty
// when it is absent.
std::string_view cookie_value(std::string_view header, std::string_view name);

// The value of `key` in an application/x-www-form-urlencoded body, decoded
// ('+' a space, %XX a byte); nothing when absent or malformed.
std::optional<std::string> form_value(std::string_view body, std::string_view key);

}  // namespace ladewartd
