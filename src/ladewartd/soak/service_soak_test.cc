// A soak of the built ladewartd against the simulator: many requests in a
// row, reads and presses mixed, with the service's and the browser's memory
// compared after a warm-up. LADEWARTD_SOAK_REQUESTS sets the count (at
// least the warm-up and some more; default kDefaultRequests, short enough for
// every CI run).

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <future>

#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"
#include "wallbox_sim/simulator.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// Request 50 gives the baseline, and the peaks are taken from that request on, so growth while the
// service and browser settle is not held against them.
constexpr int kWarmUp = 50;
constexpr int kDefaultRequests = 100;

// Unset, non-numeric (atoi gives 0) or 50 and below all fall back to 100: with nothing after the
// warm-up, the peak would be the baseline itself. So "50" runs 100 requests, "51" runs 51.
int soak_requests() {
  const char* text = std::getenv("LADEWARTD_SOAK_REQUESTS");
  int count = text != nullptr ? std::atoi(text) : 0;
  return count > kWarmUp ? count : kDefaultRequests;
}

using support::free_port;

// Gives -1 when no answer came or the name is not there. The newline before and the space after
// the name make it match a whole name at the start of a line, not a longer name or a mention
// inside a comment line.
double metric(httplib::Client& client, const std::string& name) {
  auto res = client.Get("/metrics");
  if (!res) return -1;
  std::size_t at = res->body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(res->body.substr(at + name.size() + 2));
}

TEST(ServiceSoak, MemoryStaysFlatAndEveryPressCountsOnce) {
  const int requests = soak_requests();
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  support::TempDir tmp("ladewartd-soak");
  const int port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // run_process returns only with the child's result, so it gets a thread of its own while the
  // requests run here.
  auto service = std::async(std::launch::async, [&] {
    return support::run_process(LADEWARTD_EXECUTABLE,
                                {"ladewartd", "-host", sim.host_port(), "-listen", listen}, false,
                                {"TMPDIR=" + tmp.path()});
  });
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  ASSERT_TRUE(support::eventually([&] {
    auto res = client.Get("/healthz");
    return res && res->status == 200;
  }));

  int presses = 0;
  double service_after_warm_up = 0, browser_after_warm_up = 0;
  double service_peak = 0, browser_peak = 0;
  for (int i = 1; i <= requests; ++i) {
    // Every fifth request is a press: 100 requests make 20 presses and 80 reads.
    if (i % 5 == 0) {
      auto res = client.Post("/start");
      ASSERT_TRUE(res) << "request " << i;
      ASSERT_EQ(res->status, 200) << "request " << i << ": " << res->body;
      ++presses;
    } else {
      auto res = client.Get("/status");
      ASSERT_TRUE(res) << "request " << i;
      ASSERT_EQ(res->status, 200) << "request " << i << ": " << res->body;
    }
    if (i >= kWarmUp) {
      const double service_bytes = metric(client, "ladewartd_service_resident_bytes");
      const double browser_bytes = metric(client, "ladewartd_browser_resident_bytes");
      if (i == kWarmUp) {
        service_after_warm_up = service_bytes;
        browser_after_warm_up = browser_bytes;
      }
      // The peaks start at 0, so a baseline of -1 (no metric) gives a limit of -1.2 and fails the
      // test.
      service_peak = std::max(service_peak, service_bytes);
      browser_peak = std::max(browser_peak, browser_bytes);
    }
  }
  EXPECT_TRUE(sim.wait_for_presses("Start Charging", presses,
                                   std::chrono::steady_clock::now() + 10s));
  // The exact count also catches a press that was made twice.
  EXPECT_EQ(sim.presses("Start Charging"), presses);

  std::printf("soak: %d requests; service %.1f -> peak %.1f MiB; browser %.1f -> peak %.1f MiB\n",
              requests, service_after_warm_up / 1048576, service_peak / 1048576,
              browser_after_warm_up / 1048576, browser_peak / 1048576);
  // A fifth of growth is allowed: from 50 MiB, up to 60.
  EXPECT_LE(service_peak, service_after_warm_up * 1.2);
  EXPECT_LE(browser_peak, browser_after_warm_up * 1.2);

  std::vector<pid_t> pids = support::pids_mentioning(listen);
  // The signal goes to pids[0], so there must be exactly one match.
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  // Waits for the exit; only then can the temporary directory be checked for leftovers.
  support::ProcessResult result = service.get();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace ladewartd
