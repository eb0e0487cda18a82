/*
 * Checks core::Notifier and ServiceManagerLink from the receiving end, on a socket the test holds
 * itself. The Notifier tests call it directly, with names or environment variables they set; the
 * link tests supply lambdas in place of the server and job queue and watch what the link's thread
 * does with them. Waits have an upper limit, so a missing message fails the test instead of
 * hanging it.
 */
#include "ladewartd/ops/systemd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/notify_socket.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Notifier, SendsToAPathOrAnAbstractNameAndNothingWithoutASocket) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract);
    NotifySocket socket(abstract);
    core::Notifier notifier(socket.name(), std::nullopt);
    EXPECT_TRUE(notifier.send("READY=1"));
    EXPECT_EQ(socket.next(5s), "READY=1");
  }
  EXPECT_FALSE(core::Notifier().send("READY=1"));
  // A relative name is refused although it is not empty.
  EXPECT_FALSE(core::Notifier("relative/name", std::nullopt).send("READY=1"));
}

TEST(Notifier, TakesTheWatchdogOnlyForThisProcessAndClearsTheEnvironment) {
  struct Case {
    const char* usec;
    std::string pid;  // empty: unset
    std::optional<std::chrono::microseconds> watchdog;
  };
  // The value is in microseconds, so 30000000 is 30 s. A pid other than this process's own, a zero
  // or a malformed number each yield no watchdog, while the socket is still taken.
  const Case cases[] = {
      {"30000000", "", 30s},
      {"30000000", std::to_string(::getpid()), 30s},
      {"30000000", std::to_string(::getpid() + 1), std::nullopt},
      {"0", "", std::nullopt},
      {"junk", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec + (" pid " + c.pid));
    ::setenv("NOTIFY_SOCKET", "@x", 1);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    core::Notifier notifier = core::Notifier::from_environment();
    EXPECT_TRUE(notifier.enabled());
    EXPECT_EQ(notifier.watchdog(), c.watchdog);
    // Removed from the environment, so child processes started later do not inherit them.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
  // The loop's last call took the socket name away, so another call finds none.
  EXPECT_FALSE(core::Notifier::from_environment().enabled());
}

TEST(ServiceManagerLink, AServerThatDoesNotAnswerGetsNoPing) {
  NotifySocket socket(false);
  bool answering = true;
  // Guards `answering`, which the link's thread reads while the test changes it.
  std::mutex mu;
  // 200 ms makes the link check every 100 ms. Declared after the socket, flag and mutex, it is
  // destroyed before them, so its thread cannot outlive what the lambda captures.
  ServiceManagerLink link(core::Notifier(socket.name(), 200ms),
                          {[&](std::chrono::nanoseconds) {
                             std::lock_guard lock(mu);
                             return answering;
                           },
                           [] { return std::optional<Clock::time_point>(); }},
                          1s, "x");
  ASSERT_TRUE(socket.until("READY=1", 10s).has_value());
  ASSERT_TRUE(socket.until("WATCHDOG=1", 10s).has_value());
  {
    std::lock_guard lock(mu);
    answering = false;
  }
  std::optional<std::string> status = socket.until("STATUS=", 10s);
  ASSERT_TRUE(status.has_value());
  // Comparing the whole message also shows that no ping travels with the bad status.
  EXPECT_EQ(*status, "STATUS=not healthy: the HTTP server does not answer");
  // One second spans about ten rounds, enough for a wrong ping to show up.
  EXPECT_EQ(socket.until("WATCHDOG=1", 1s), std::nullopt);
}

TEST(ServiceManagerLink, WithoutASocketNothingRuns) {
  int asked = 0;
  {
    ServiceManagerLink link(core::Notifier(),
                            {[&](std::chrono::nanoseconds) { return ++asked, true; },
                             [] { return std::optional<Clock::time_point>(); }},
                            1s, "x");
    // Must also be harmless on a link that has no thread.
    link.stopping();
  }
  // Read after the link is gone, so a late probe would have been counted.
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace ladewartd
