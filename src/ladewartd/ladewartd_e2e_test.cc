// The built ladewartd program: its option rules and its clean ending on a
// signal, against the bundled simulator and the real Chromium.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>

#include "tests/support/eventually.h"
#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"
#include "wallbox_sim/simulator.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

support::ProcessResult run_ladewartd(std::vector<std::string> args) {
  args.insert(args.begin(), "ladewartd");
  return support::run_process(LADEWARTD_EXECUTABLE, args);
}

TEST(LadewartdProgram, RefusesBadOptionsWithExit2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {"no host", {}, "-host is required"},
      {"open address without a token", {"-host", "b", "-listen", "0.0.0.0:8468"},
       "refusing to listen on 0.0.0.0 without -token-file: anyone who can reach that address "
       "could press the wallbox's buttons"},
      {"missing token file", {"-host", "b", "-token-file", "/nonexistent/token"},
       "cannot read the token file /nonexistent/token: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ProcessResult result = run_ladewartd(c.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.first_line) << result.err;
  }
}

TEST(LadewartdProgram, SigtermDuringAJobLetsItFinishThenLeavesNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    wallbox_sim::Options slow;
    slow.buttons_delay = 2s;  // the press is under way when the signal comes
    wallbox_sim::Simulator sim(slow);
    ASSERT_TRUE(sim.start().has_value());
    support::TempDir tmp("ladewartd-term");
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    auto service = std::async(std::launch::async, [&] {
      return support::run_process(LADEWARTD_EXECUTABLE,
                                  {"ladewartd", "-host", sim.host_port(), "-listen", listen},
                                  false, {"TMPDIR=" + tmp.path()});
    });
    httplib::Client client("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
    client.set_read_timeout(60, 0);
    ASSERT_TRUE(support::eventually([&] {
      auto res = client.Get("/healthz");
      return res && res->status == 200;
    }));
    auto press = std::async(std::launch::async, [&] { return client.Post("/start"); });
    ASSERT_TRUE(sim.wait_for_loads(1, std::chrono::steady_clock::now() + 60s));
    std::vector<pid_t> service_pids = support::pids_mentioning(listen);
    ASSERT_EQ(service_pids.size(), 1u);
    ::kill(service_pids[0], sig);

    auto pressed = press.get();
    ASSERT_TRUE(pressed);
    EXPECT_EQ(pressed->status, 200) << pressed->body;
    EXPECT_TRUE(sim.wait_for_presses("Start Charging", 1, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(sim.presses("Start Charging"), 1);
    support::ProcessResult result = service.get();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // One line for the health checks that got an answer, one for the press.
    EXPECT_NE(result.err.find(" POST /start 200 "), std::string::npos) << result.err;
    EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
    EXPECT_TRUE(support::pids_mentioning(tmp.path()).empty());
  }
}

TEST(LadewartdProgram, ListensWithATokenFile) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  support::TempDir tmp("ladewartd-token");
  support::TempDir secrets("ladewartd-secrets");
  const std::string token_file = secrets.path() + "/token";
  std::ofstream(token_file) << "  geheim \n";
  const std::string listen = "127.0.0.1:" + std::to_string(free_port());
  auto service = std::async(std::launch::async, [&] {
    return support::run_process(
        LADEWARTD_EXECUTABLE,
        {"ladewartd", "--host", sim.host_port(), "--listen=" + listen, "-token-file", token_file},
        false, {"TMPDIR=" + tmp.path()});
  });
  httplib::Client client("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
  client.set_read_timeout(60, 0);
  ASSERT_TRUE(support::eventually([&] {
    auto res = client.Get("/healthz");
    return res && res->status == 200;
  }));
  auto refused = client.Get("/modus");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto read = client.Get("/modus", {{"Authorization", "Bearer geheim"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, "Eco");

  std::vector<pid_t> pids = support::pids_mentioning(listen);
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGTERM);
  support::ProcessResult result = service.get();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace ladewartd
