// The service manager's link with the service's real HTTP server and job
// queue: what systemd hears as the two start, serve and get stuck.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "ladewartd/http/http_server.h"
#include "ladewartd/jobs/job_queue.h"
#include "ladewartd/ops/systemd.h"
#include "tests/support/fake_runner.h"
#include "tests/support/notify_socket.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace ladewartd
