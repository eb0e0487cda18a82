/*
 * Keeps login sessions and guess budgets in memory, and parses cookie headers and form bodies.
 * Sessions::create() stores a digest with its creation time; valid() and end() hash the id they
 * are given to find it again. LoginThrottle works in two steps: ask() spends a verdict up front,
 * then right() refunds it or wrong() records the digest, both on the entry client_locked() picks.
 * Each class takes its clock as a function and guards its own state with its own mutex.
 */
#include "ladewartd/api/login.h"

#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <optional>

#include "ladewartd/api/token.h"

namespace ladewartd {
namespace {

// The -1 for any other character is what form_value() tests to reject a bad escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Blank text has nothing to keep; past this point a kept character exists, so the search from
  // the end cannot fail.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Sessions::Sessions(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

core::Result<std::string> Sessions::create() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return core::fail("no random bytes for a session");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  const std::string digest = sha256(id);
  // sha256() returns an empty string on failure. Storing a session under that key would let
  // valid() match it whenever hashing an id failed.
  if (digest.empty()) return core::fail("no digest for a session");
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  // Expired sessions go first, so a live one is evicted only when live ones fill the table. The >=
  // mirrors the < in valid(): at exactly `lifetime` a session is over in both.
  std::erase_if(created_,
                [&](const auto& entry) { return now - entry.second >= settings_.lifetime; });
  // At most max_sessions: a browser that logs in again and again (or a
  // client that collects sessions) pushes out the oldest, never grows the
  // memory.
  while (!created_.empty() && created_.size() >= settings_.max_sessions) {
    created_.erase(
        std::min_element(created_.begin(), created_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  created_[digest] = now;
  return id;
}

bool Sessions::valid(std::string_view id) const {
  if (id.empty()) return false;
  const std::string digest = sha256(id);
  core::MutexLock lock(mu_);
  auto it = created_.find(digest);
  return it != created_.end() && now_() - it->second < settings_.lifetime;
}

void Sessions::end(std::string_view id) {
  const std::string digest = sha256(id);
  core::MutexLock lock(mu_);
  created_.erase(digest);
}

LoginThrottle::LoginThrottle(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

LoginThrottle::Client& LoginThrottle::client_locked(const std::string& group,
                                                    Clock::time_point now) {
  auto it = clients_.find(group);
  if (it != clients_.end()) return it->second;
  if (clients_.size() >= settings_.max_clients) {
    // Only a forgotten group makes room: pushing out a live one would let a
    // guesser clear its own budget by guessing from enough other addresses.
    std::erase_if(clients_, [&](const auto& entry) {
      // Being quiet is not enough: with a long per_verdict a group may still have spent verdicts
      // to regain, and dropping it would hand it a whole budget.
      return now - entry.second.last >= settings_.forget && entry.second.spent_until <= now;
    });
    if (clients_.size() >= settings_.max_clients) return overflow_;
  }
  // A later sweep may erase this entry, so the reference must not be used once mu_ is released.
  return clients_.emplace(group, Client{}).first->second;
}

LoginThrottle::Answer LoginThrottle::ask(const std::string& group, const std::string& digest) {
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  Client& client = client_locked(group, now);
  // Set before the outcome is known, so repeated and refused asks also keep the group from being
  // forgotten.
  client.last = now;
  if (std::find(client.wrong.begin(), client.wrong.end(), digest) != client.wrong.end()) {
    return {Ask::kKnownWrong, {}};
  }
  // A budget of `free` verdicts that fills again at one per per_verdict:
  // spending one moves spent_until on by per_verdict, from now at the
  // earliest, and it may run at most `free` of them ahead of now.
  const Clock::time_point from = std::max(client.spent_until, now);
  const Clock::duration whole = settings_.free * settings_.per_verdict;
  // With free = 5 and per_verdict = 5 s, `whole` is 25 s. The fifth ask at one instant starts from
  // now + 20 s, reaches exactly 25 s and passes; the sixth would reach 30 s, so it waits 30 - 25 =
  // 5 s. A refusal leaves spent_until alone, so asking again does not lengthen the wait.
  if (from + settings_.per_verdict - now > whole) {
    const Clock::duration wait = from + settings_.per_verdict - whole - now;
    // Rounded up, so that a wait of 4.2 s is reported as 5 s and a client that obeys it does not
    // return too early.
    return {Ask::kOverBudget, std::chrono::ceil<std::chrono::seconds>(wait)};
  }
  client.spent_until = from + settings_.per_verdict;
  return {Ask::kWeigh, {}};
}

void LoginThrottle::right(const std::string& group) {
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  Client& client = client_locked(group, now);
  // Call this once per kWeigh: nothing here checks that a verdict was taken, and a stray call
  // would refund one spent on another guess. Moving into the past saves up no extra verdicts,
  // because ask() counts from now at the earliest.
  client.spent_until -= settings_.per_verdict;
}

void LoginThrottle::wrong(const std::string& group, const std::string& digest) {
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  Client& client = client_locked(group, now);
  client.wrong.push_back(digest);
  while (client.wrong.size() > settings_.remembered) client.wrong.pop_front();
}

bool LoginThrottle::wrong_before(const std::string& group, const std::string& digest) {
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  Client& client = client_locked(group, now);
  client.last = now;
  if (std::find(client.wrong.begin(), client.wrong.end(), digest) != client.wrong.end()) {
    return true;
  }
  // Added on first sight only; a repeat returned above and keeps its old place in the list.
  client.wrong.push_back(digest);
  while (client.wrong.size() > settings_.remembered) client.wrong.pop_front();
  return false;
}

std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    // Without a ';' find() gives npos, which min() turns into the rest of the header. The clamp on
    // remove_prefix() matters too, as removing more than the size is undefined.
    const std::size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = trimmed(header.substr(0, end));
    header.remove_prefix(std::min(end + 1, header.size()));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimmed(pair.substr(0, eq)) == name) return trimmed(pair.substr(eq + 1));
  }
  return {};
}

std::optional<std::string> form_value(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('&'), body.size());
    std::string_view pair = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    // A pair without '=' counts as a key with an empty value: for "token", eq is 5 and raw is
    // empty. The key is compared as sent, without decoding.
    const std::size_t eq = std::min(pair.find('='), pair.size());
    if (pair.substr(0, eq) != key) continue;
    std::string_view raw = pair.substr(std::min(eq + 1, pair.size()));
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%') {
        // Both digits must lie inside this pair, so "%4" at its end is malformed. "%2B" gives 2 *
        // 16 + 11 = 43, a literal '+' that is not turned into a space.
        if (i + 2 >= raw.size() || hex_digit(raw[i + 1]) < 0 || hex_digit(raw[i + 2]) < 0) {
          return std::nullopt;
        }
        value += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace ladewartd
