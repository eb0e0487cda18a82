#include "ladewartd/api/login.h"

#include <gtest/gtest.h>
#include <time.h>

#include <future>
#include <set>
#include <string>

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoginTest : public ::testing::Test {
 protected:
  std::function<Clock::time_point()> clock() {
    return [this] { return now_; };
  }
  // The sessions' own clock, stepped by the tests as the machine's time
  // since boot, the nights it slept included.
  std::function<BootClock::time_point()> boot_clock() {
    return [this] { return boot_now_; };
  }
  Clock::time_point now_{Clock::time_point(1h)};
  BootClock::time_point boot_now_{BootClock::time_point(1h)};
};

// A session lasts by the time since boot, which goes on while the machine
// is suspended; steady_clock (CLOCK_MONOTONIC) stops then, and the wall
// clock jumps when it is set.
TEST(SessionClock, IsTheTimeSinceBootSuspendIncluded) {
  auto boot_time = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = boot_time();
  const Sessions::Clock::time_point now = Sessions::Clock::now();
  const auto after = boot_time();
  EXPECT_LE(before, now.time_since_epoch());
  EXPECT_LE(now.time_since_epoch(), after);
}

TEST_F(LoginTest, ASessionIsARandomIdValidUntilItEndsOrExpires) {
  Sessions sessions(Sessions::Settings{64, std::chrono::seconds(30 * 24 * 3600)}, boot_clock());
  core::Result<std::string> a = sessions.create();
  core::Result<std::string> b = sessions.create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(sessions.valid(*a));
  EXPECT_FALSE(sessions.valid(""));
  EXPECT_FALSE(sessions.valid(std::string(64, '0')));
  EXPECT_FALSE(sessions.valid(a->substr(0, 63)));

  sessions.end(*a);
  EXPECT_FALSE(sessions.valid(*a));
  EXPECT_TRUE(sessions.valid(*b));

  // 30 days by the time since boot, the nights the machine slept
  // included: then it is over.
  boot_now_ += std::chrono::hours(30 * 24) - 1s;
  EXPECT_TRUE(sessions.valid(*b));
  boot_now_ += 1s;
  EXPECT_FALSE(sessions.valid(*b));
}

TEST_F(LoginTest, TheOldestSessionMakesRoomForANewOne) {
  Sessions sessions(Sessions::Settings{3, std::chrono::hours(1)}, boot_clock());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    core::Result<std::string> id = sessions.create();
    ASSERT_TRUE(id);
    ids.push_back(*id);
    boot_now_ += 1s;
  }
  EXPECT_FALSE(sessions.valid(ids[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(sessions.valid(ids[static_cast<std::size_t>(i)]));
}

TEST_F(LoginTest, AWrongTokenWaitsLongerEachTimeUpToTheCap) {
  LoginThrottle throttle(LoginThrottle::Settings{}, clock());
  std::vector<long long> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(throttle.failed("192.0.2.1").count());
  EXPECT_EQ(delays, (std::vector<long long>{500, 1000, 2000, 4000, 8000, 8000}));
  // Each client on its own.
  EXPECT_EQ(throttle.failed("192.0.2.2").count(), 500);
  // A right token starts the client over, and so does a quarter of an hour
  // without a failure.
  throttle.succeeded("192.0.2.1");
  EXPECT_EQ(throttle.failed("192.0.2.1").count(), 500);
  EXPECT_EQ(throttle.failed("192.0.2.2").count(), 1000);
  now_ += 15min;
  EXPECT_EQ(throttle.failed("192.0.2.2").count(), 500);
}

// A full table pushes no live group out: a guesser that fails from many
// other addresses must not clear its own count (or anyone's). The
// newcomers share one count instead, and a forgotten group makes room.
TEST_F(LoginTest, AFullTableKeepsEveryCountAndTheNewcomersShareOne) {
  LoginThrottle::Settings settings;
  settings.max_clients = 2;
  LoginThrottle throttle(settings, clock());
  for (int i = 0; i < 4; ++i) (void)throttle.failed("192.0.2.1");  // the guesser: 4000 next
  now_ += 1s;
  (void)throttle.failed("192.0.2.2");

  // Many more groups: each newcomer waits longer than the one before.
  std::vector<long long> newcomers;
  for (int i = 0; i < 5; ++i) {
    newcomers.push_back(throttle.failed("2001:db8:" + std::to_string(i) + "::/64").count());
  }
  EXPECT_EQ(newcomers, (std::vector<long long>{500, 1000, 2000, 4000, 8000}));
  EXPECT_EQ(throttle.failed("192.0.2.1").count(), 8000);  // its count stands
  EXPECT_EQ(throttle.failed("192.0.2.2").count(), 1000);

  // A right login among the newcomers clears nobody's count.
  throttle.succeeded("2001:db8:0::/64");
  EXPECT_EQ(throttle.failed("2001:db8:9::/64").count(), 8000);

  // A quarter of an hour on, the quiet groups are forgotten: a newcomer
  // has a place of its own again.
  now_ += 15min;
  EXPECT_EQ(throttle.failed("198.51.100.1").count(), 500);
  EXPECT_EQ(throttle.failed("198.51.100.1").count(), 1000);
}

TEST_F(LoginTest, StopEndsAPauseAtOnce) {
  LoginThrottle throttle(LoginThrottle::Settings{});
  auto paused = std::async(std::launch::async, [&] { throttle.pause(std::chrono::hours(1)); });
  throttle.stop();
  EXPECT_EQ(paused.wait_for(10s), std::future_status::ready);
}

TEST(LoginForms, CookieAndFormValues) {
  struct Case {
    const char* header;
    const char* value;
  };
  const Case cookies[] = {
      {"ladewart_session=abc", "abc"},
      {"a=1; ladewart_session=abc; b=2", "abc"},
      {"a=1;ladewart_session= abc ", "abc"},
      {"xladewart_session=abc", ""},
      {"ladewart_session", ""},
      {"", ""},
  };
  for (const Case& c : cookies) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(cookie_value(c.header, "ladewart_session"), c.value);
  }

  struct Form {
    const char* body;
    std::optional<std::string> token;
  };
  const Form forms[] = {
      {"token=s3cret", "s3cret"},
      {"a=1&token=s%2B3+c%C3%A9", "s+3 c\xc3\xa9"},
      {"token=", ""},
      {"token", ""},
      {"tokens=x", std::nullopt},
      {"token=%zz", std::nullopt},
      {"token=%4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.body);
    EXPECT_EQ(form_value(f.body, "token"), f.token);
  }
}

}  // namespace
}  // namespace ladewartd
