#include "ladewartd/ops/systemd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "ladewartd/http/http_server.h"
#include "ladewartd/jobs/job_queue.h"
#include "tests/support/fake_runner.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test's own notification socket, as systemd would hold it.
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
    const Clock::time_point deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<std::string> got = next(std::max(left, 1ms));
      if (got && got->find(text) != std::string::npos) return got;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(Notifier, SendsToAPathOrAnAbstractNameAndNothingWithoutASocket) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract);
    NotifySocket socket(abstract);
    core::Notifier notifier(socket.name(), std::nullopt);
    EXPECT_TRUE(notifier.send("READY=1"));
    EXPECT_EQ(socket.next(5s), "READY=1");
  }
  EXPECT_FALSE(core::Notifier().send("READY=1"));
  EXPECT_FALSE(core::Notifier("relative/name", std::nullopt).send("READY=1"));
}

TEST(Notifier, TakesTheWatchdogOnlyForThisProcessAndClearsTheEnvironment) {
  struct Case {
    const char* usec;
    std::string pid;  // empty: unset
    std::optional<std::chrono::microseconds> watchdog;
  };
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
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
  EXPECT_FALSE(core::Notifier::from_environment().enabled());
}

TEST(ServiceManagerLink, ReadyOnceServingPingsWhileHealthyAndNoneWhileAJobIsWedged) {
  NotifySocket socket(true);
  HttpServer server(
      HttpLimits{},
      HttpHandlers{[](const HttpRequest&) { return std::optional<HttpReply>(); },
                   [](const HttpRequest&) { return text_reply(200, "ok"); }, nullptr});
  core::Result<int> port = server.bind({"127.0.0.1", 0});
  ASSERT_TRUE(port.has_value());
  FakeRunner runner;
  runner.set_otherwise(std::string("Status Connected Mode Eco"));
  JobQueue queue(runner, 1h);
  constexpr auto kWatchdog = 200ms;  // pings every 100 ms
  ServiceManagerLink link(core::Notifier(socket.name(), kWatchdog),
                          {[&](std::chrono::nanoseconds wait) { return server.probe(wait); },
                           [&] { return queue.running_deadline(); }},
                          300ms, "127.0.0.1:" + std::to_string(*port));

  // Bound and listening, but not serving yet: not ready.
  EXPECT_EQ(socket.next(500ms), std::nullopt);
  ASSERT_TRUE(server.start().has_value());
  std::optional<std::string> ready = socket.next(10s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1\nSTATUS=serving on 127.0.0.1:" + std::to_string(*port));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.next(10s), "WATCHDOG=1");

  // A job that ignores its bound: once past it by the margin, the pings stop.
  runner.hold();
  auto read = std::async(std::launch::async, [&] { return queue.read(Clock::now() + 100ms); });
  ASSERT_TRUE(runner.wait_started(1));
  std::optional<std::string> wedged = socket.until("STATUS=", 10s);
  ASSERT_TRUE(wedged.has_value());
  EXPECT_NE(wedged->find("STATUS=not healthy: a job has run"), std::string::npos) << *wedged;
  EXPECT_EQ(wedged->find("WATCHDOG=1"), std::string::npos);
  // Several intervals without a single ping.
  EXPECT_EQ(socket.until("WATCHDOG=1", 1s), std::nullopt);

  // Moving again: pings come back, and the status says so.
  runner.release();
  EXPECT_TRUE(read.get().has_value());
  EXPECT_EQ(socket.until("WATCHDOG=1", 10s),
            "WATCHDOG=1\nSTATUS=serving on 127.0.0.1:" + std::to_string(*port));

  link.stopping();
  EXPECT_TRUE(socket.until("STOPPING=1", 10s).has_value());
  EXPECT_EQ(socket.until("WATCHDOG=1", 500ms), std::nullopt) << "no ping after STOPPING=1";
  server.stop();
}

TEST(ServiceManagerLink, AServerThatDoesNotAnswerGetsNoPing) {
  NotifySocket socket(false);
  bool answering = true;
  std::mutex mu;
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
  EXPECT_EQ(*status, "STATUS=not healthy: the HTTP server does not answer");
  EXPECT_EQ(socket.until("WATCHDOG=1", 1s), std::nullopt);
}

TEST(ServiceManagerLink, WithoutASocketNothingRuns) {
  int asked = 0;
  {
    ServiceManagerLink link(core::Notifier(),
                            {[&](std::chrono::nanoseconds) { return ++asked, true; },
                             [] { return std::optional<Clock::time_point>(); }},
                            1s, "x");
    link.stopping();
  }
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace ladewartd
