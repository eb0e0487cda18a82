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

// The budget of one group, by the clock: five verdicts at once, then one
// each five seconds; a right credential gives its verdict back, and what
// the group was told is wrong is known at once, whatever the budget.
TEST_F(LoginTest, AGroupHasFiveVerdictsThenOneEachFiveSeconds) {
  using Ask = LoginThrottle::Ask;
  LoginThrottle throttle(LoginThrottle::Settings{}, clock());
  const std::string group = "192.0.2.1";
  for (int i = 0; i < 5; ++i) {
    const std::string guess = "guess" + std::to_string(i);
    ASSERT_EQ(throttle.ask(group, guess).ask, Ask::kWeigh) << i;
    throttle.wrong(group, guess);
  }
  LoginThrottle::Answer spent = throttle.ask(group, "guess5");
  EXPECT_EQ(spent.ask, Ask::kOverBudget);
  EXPECT_EQ(spent.retry_after, 5s);
  EXPECT_EQ(throttle.ask(group, "guess0").ask, Ask::kKnownWrong);
  EXPECT_EQ(throttle.ask("192.0.2.2", "guess5").ask, Ask::kWeigh) << "a group of its own";

  now_ += 4s;
  EXPECT_EQ(throttle.ask(group, "guess5").retry_after, 1s);
  now_ += 1s;
  EXPECT_EQ(throttle.ask(group, "right").ask, Ask::kWeigh);
  throttle.right(group);  // given back
  EXPECT_EQ(throttle.ask(group, "guess5").ask, Ask::kWeigh);
  throttle.wrong(group, "guess5");
  EXPECT_EQ(throttle.ask(group, "guess6").ask, Ask::kOverBudget);

  // Asking while spent costs nothing: the next verdict comes on time.
  for (int i = 0; i < 100; ++i) (void)throttle.ask(group, "guess6");
  now_ += 5s;
  EXPECT_EQ(throttle.ask(group, "guess6").ask, Ask::kWeigh);

  // A quiet while fills the budget whole again, not beyond.
  now_ += 1h;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.ask(group, "x").ask, Ask::kWeigh) << i;
  EXPECT_EQ(throttle.ask(group, "x").ask, Ask::kOverBudget);
}

TEST_F(LoginTest, AGroupRemembersItsLastWrongCredentials) {
  LoginThrottle::Settings settings;
  settings.remembered = 2;
  settings.per_verdict = 0s;  // the budget out of the way
  LoginThrottle throttle(settings, clock());
  for (const char* guess : {"a", "b", "c"}) {
    ASSERT_EQ(throttle.ask("g", guess).ask, LoginThrottle::Ask::kWeigh);
    throttle.wrong("g", guess);
  }
  EXPECT_EQ(throttle.ask("g", "a").ask, LoginThrottle::Ask::kWeigh) << "the oldest went";
  EXPECT_EQ(throttle.ask("g", "c").ask, LoginThrottle::Ask::kKnownWrong);
  EXPECT_EQ(throttle.ask("other", "c").ask, LoginThrottle::Ask::kWeigh) << "per group";
  EXPECT_FALSE(throttle.wrong_before("g", "session"));
  EXPECT_TRUE(throttle.wrong_before("g", "session"));
}

// A full table pushes no live group out: a guesser that guesses from many
// other addresses must not clear its own budget (or anyone's). The
// newcomers share one budget instead, and a forgotten group makes room.
TEST_F(LoginTest, AFullTableKeepsEveryBudgetAndTheNewcomersShareOne) {
  using Ask = LoginThrottle::Ask;
  LoginThrottle::Settings settings;
  settings.max_clients = 2;
  LoginThrottle throttle(settings, clock());
  for (int i = 0; i < 5; ++i) (void)throttle.ask("192.0.2.1", "guess");  // spent
  (void)throttle.ask("192.0.2.2", "guess");

  std::vector<Ask> newcomers;
  for (int i = 0; i < 6; ++i) {
    newcomers.push_back(throttle.ask("2001:db8:" + std::to_string(i) + "::/64", "guess").ask);
  }
  EXPECT_EQ(newcomers, (std::vector<Ask>{Ask::kWeigh, Ask::kWeigh, Ask::kWeigh, Ask::kWeigh,
                                         Ask::kWeigh, Ask::kOverBudget}));
  EXPECT_EQ(throttle.ask("192.0.2.1", "guess").ask, Ask::kOverBudget) << "its budget stands";
  EXPECT_EQ(throttle.ask("192.0.2.2", "guess").ask, Ask::kWeigh);

  // A quarter of an hour on, the quiet groups are forgotten: a newcomer
  // has a place of its own again.
  now_ += 15min;
  EXPECT_EQ(throttle.ask("198.51.100.1", "guess").ask, Ask::kWeigh);
  (void)throttle.ask("198.51.100.2", "guess");
  (void)throttle.ask("198.51.100.3", "guess");  // overflow, whole again
  for (int i = 0; i < 4; ++i) (void)throttle.ask("198.51.100.1", "guess");
  EXPECT_EQ(throttle.ask("198.51.100.1", "guess").ask, Ask::kOverBudget) << "its own budget";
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
