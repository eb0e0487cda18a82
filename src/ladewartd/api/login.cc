#include "ladewartd/api/login.h"

#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <optional>

#include "ladewartd/api/token.h"

namespace ladewartd {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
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
  if (digest.empty()) return core::fail("no digest for a session");
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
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

std::chrono::milliseconds LoginThrottle::count_locked(Client& client, Clock::time_point now) {
  if (client.failures > 0 && now - client.last >= settings_.forget) client.failures = 0;
  client.last = now;
  ++client.failures;
  std::chrono::milliseconds delay = settings_.first;
  for (int i = 1; i < client.failures && delay < settings_.longest; ++i) delay *= 2;
  return std::min(delay, settings_.longest);
}

std::chrono::milliseconds LoginThrottle::failed(const std::string& group) {
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  auto it = clients_.find(group);
  if (it == clients_.end() && clients_.size() >= settings_.max_clients) {
    // Only a forgotten group makes room: pushing out a live one would let a
    // guesser clear its own count by failing from enough other addresses.
    std::erase_if(clients_,
                  [&](const auto& entry) { return now - entry.second.last >= settings_.forget; });
    if (clients_.size() >= settings_.max_clients) return count_locked(overflow_, now);
  }
  if (it == clients_.end()) it = clients_.emplace(group, Client{}).first;
  return count_locked(it->second, now);
}

void LoginThrottle::succeeded(const std::string& group) {
  core::MutexLock lock(mu_);
  clients_.erase(group);
}

void LoginThrottle::pause(std::chrono::milliseconds delay) {
  core::MutexLock lock(mu_);
  cv_.wait_for(lock.unique(), delay, [this] {
    mu_.assert_held();
    return stopped_;
  });
}

void LoginThrottle::stop() {
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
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
    const std::size_t eq = std::min(pair.find('='), pair.size());
    if (pair.substr(0, eq) != key) continue;
    std::string_view raw = pair.substr(std::min(eq + 1, pair.size()));
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%') {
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
