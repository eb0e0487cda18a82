// The seven commands end to end: the built Ladewart program, the installed
// Chromium and the bundled wallbox simulator on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"
#include "wallbox_sim/simulator.h"

namespace ladewart {
namespace {

using namespace std::chrono_literals;

const std::string kBanner =
    "\n"
    "Ladewart Version: 1.0.0 Build: 20250418171330\n";
const std::string kConfirmationEnd = "\nKommando wurde gesendet\n";

using support::processes_mentioning;
using support::TempDir;

struct LadewartRun {
  support::ProcessResult result;
  std::vector<std::string> left_in_tmp;
  std::vector<std::string> processes_left;
};

LadewartRun run_ladewart(const std::string& host, const std::string& command,
                 std::vector<std::string> environment = {}) {
  TempDir tmp("ladewart-jobs-e2e");
  environment.push_back("TMPDIR=" + tmp.path());
  LadewartRun run;
  run.result = support::run_process(LADEWART_EXECUTABLE,
                                    {"Ladewart", "-host", host, "-wallbox", command}, false,
                                    environment);
  run.left_in_tmp = tmp.entries();
  run.processes_left = processes_mentioning(tmp.path());
  return run;
}

void expect_clean(const LadewartRun& run) {
  EXPECT_TRUE(run.left_in_tmp.empty()) << "left in TMPDIR: " << ::testing::PrintToString(run.left_in_tmp);
  EXPECT_TRUE(run.processes_left.empty())
      << "processes left: " << ::testing::PrintToString(run.processes_left);
}

// The fatal log line: "YYYY/MM/DD hh:mm:ss " and the text.
void expect_fatal_line(const std::string& err, const std::string& text) {
  ASSERT_GE(err.size(), 20u) << err;
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err.substr(20), text + "\n") << err;
}

TEST(JobsE2eTest, EachButtonCommandPressesItsButtonExactlyOnce) {
  struct Case {
    const char* command;
    const char* label;
  } cases[] = {
      {"start", "Start Charging"}, {"stop", "Stop Charging"}, {"eco", "Set Eco"},
      {"full", "Set Full"},        {"solar", "Set Solar"},
  };
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LadewartRun run = run_ladewart(sim.host_port(), c.command);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out.substr(0, kBanner.size()), kBanner);
    ASSERT_GE(run.result.out.size(), kConfirmationEnd.size());
    EXPECT_EQ(run.result.out.substr(run.result.out.size() - kConfirmationEnd.size()),
              kConfirmationEnd);
    // The press request may reach the simulator a moment after the click.
    EXPECT_TRUE(sim.wait_for_presses(c.label, 1, std::chrono::steady_clock::now() + 10s));
    expect_clean(run);
  }
  for (const Case& c : cases) EXPECT_EQ(sim.presses(c.label), 1) << c.label;
}

TEST(JobsE2eTest, ReadCommandsWriteExactlyTheWord) {
  struct Case {
    const char* status;
    const char* mode;
    const char* command;
    const char* want;
  } cases[] = {
      {"Connected", "Eco", "status", "Connected"},
      {"NotConnected", "Eco", "status", "NotConnected"},
      {"Charging", "Fast", "status", "Charging"},
      {"Connected", "Fast", "modus", "Fast"},
      {"Connected", "Solar", "modus", "Solar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.want);
    wallbox_sim::Options options;
    options.status = c.status;
    options.mode = c.mode;
    wallbox_sim::Simulator sim(options);
    ASSERT_TRUE(sim.start());
    // The bound covers all four reads; give them room on a busy machine.
    LadewartRun run =
        run_ladewart(sim.host_port(), c.command, {"LADEWART_JOB_TIMEOUT_SECONDS=120"});
    EXPECT_EQ(run.result.out, c.want);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(sim.loads(), 1);
    expect_clean(run);
  }
}

// The labels "Start Charging" and "Stop Charging" hold the status word
// "Charging"; the page draws them in capitals, so only its status line counts.
TEST(JobsE2eTest, ButtonLabelsDoNotReadAsAStatus) {
  wallbox_sim::Options options;
  options.status = "Finishing";
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  LadewartRun run = run_ladewart(sim.host_port(), "status");
  EXPECT_EQ(run.result.out, "Finishing");
}

TEST(JobsE2eTest, AWordThatAppearsOnlyOnALaterReadIsWrittenOnce) {
  wallbox_sim::Options options;
  options.blank_loads = 1;
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  LadewartRun run = run_ladewart(sim.host_port(), "status");
  EXPECT_EQ(run.result.out, "Connected");
  EXPECT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(sim.loads(), 2);
  expect_clean(run);
}

TEST(JobsE2eTest, APageWithoutWordsGivesTheErrorTextAfterFourReads) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"status", "Fehler: Status konnte nicht ermittelt werden"},
      {"modus", "Fehler: Modus konnte nicht ermittelt werden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    wallbox_sim::Options options;
    options.no_status = true;
    wallbox_sim::Simulator sim(options);
    ASSERT_TRUE(sim.start());
    // The bound covers all four reads; give them room on a busy machine.
    LadewartRun run =
        run_ladewart(sim.host_port(), c.command, {"LADEWART_JOB_TIMEOUT_SECONDS=120"});
    EXPECT_EQ(run.result.out, c.want);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(sim.loads(), 4);
    expect_clean(run);
  }
}

TEST(JobsE2eTest, ButtonsThatAppearLateAreStillPressed) {
  wallbox_sim::Options options;
  options.buttons_delay = std::chrono::milliseconds(1500);
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  LadewartRun run = run_ladewart(sim.host_port(), "eco");
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_TRUE(sim.wait_for_presses("Set Eco", 1, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(sim.presses("Set Eco"), 1);
  expect_clean(run);
}

using support::free_port;

TEST(JobsE2eTest, ARefusedPortFailsWithThePageLoadErrorAndLeavesNothingBehind) {
  int port = free_port();
  ASSERT_GT(port, 0);
  for (const char* command : {"status", "start"}) {
    SCOPED_TRACE(command);
    LadewartRun run = run_ladewart("127.0.0.1:" + std::to_string(port), command);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.exit_status, 1);
    expect_fatal_line(run.result.err, "page load error net::ERR_CONNECTION_REFUSED");
    expect_clean(run);
  }
}

TEST(JobsE2eTest, ABrowserNamedByTheUserThatCannotRunEndsTheRunNamingIt) {
  // Ends the run before any page is asked for, as a browser that is not
  // found does, so no box is needed.
  for (const char* named : {"no-such-browser", "/nonexistent/chromium", "relative/chromium"}) {
    SCOPED_TRACE(named);
    LadewartRun run = run_ladewart("127.0.0.1:9", "status",
                                   {std::string("LADEWART_BROWSER=") + named});
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.exit_status, 1);
    expect_fatal_line(run.result.err,
                      std::string("LADEWART_BROWSER names no browser that can be run: \"") + named +
                          "\" (an absolute path, or a name found on the PATH, of an executable file)");
    expect_clean(run);
  }
}

// A box that accepts the connection and never answers.
class SilentServer {
 public:
  SilentServer() {
    server_.Get("/wallbox", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++requests_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // bind_to_any_port already listens: connections queue until the
    // accept loop runs.
  }
  ~SilentServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // True once a browser has asked for the page (and now waits for it).
  bool wait_for_request(std::chrono::steady_clock::duration bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return requests_ > 0; });
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
  int port_ = 0;
  std::thread thread_;
};

// The bound is shortened, but left long enough for the browser to start on a
// busy machine, so that the job is caught where it really hangs.
TEST(JobsE2eTest, AJobThatNeverEndsRunsIntoTheTimeBound) {
  SilentServer box;
  std::string host = "127.0.0.1:" + std::to_string(box.port());
  LadewartRun run = run_ladewart(host, "status", {"LADEWART_JOB_TIMEOUT_SECONDS=10"});
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.exit_status, 1);
  expect_fatal_line(run.result.err,
                    "job timed out after 10s while loading http://" + host + "/wallbox");
  expect_clean(run);
}

// A caller that gives up on us (a home-automation time-out, Ctrl-C) stops us
// with a signal: the browser and its profile must go all the same, and the
// process must end by that signal.
TEST(JobsE2eTest, ASignalEndsTheBrowserAndRemovesItsProfile) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SilentServer box;
    TempDir tmp("ladewart-jobs-e2e");
    std::string host = "127.0.0.1:" + std::to_string(box.port());
    std::string tmpdir = "TMPDIR=" + tmp.path();
    std::vector<std::string> args = {"Ladewart", "-host", host, "-wallbox", "status"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::putenv(tmpdir.data());
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execv(LADEWART_EXECUTABLE, argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(box.wait_for_request(60s));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_TRUE(tmp.entries().empty()) << ::testing::PrintToString(tmp.entries());
    EXPECT_TRUE(processes_mentioning(tmp.path()).empty());
  }
}

// A job that fails inside a retry ends the process at once; the browser of
// the outer run, idle while the retry runs, must go too.
TEST(JobsE2eTest, AFailureDuringARetryEndsTheBrowsersOfEveryRun) {
  wallbox_sim::Options options;
  options.no_status = true;
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  std::string host = sim.host_port();
  std::thread stopper([&] {
    // The first read has loaded the page; the retry then finds nobody there.
    if (sim.wait_for_loads(1, std::chrono::steady_clock::now() + 60s)) sim.stop();
  });
  LadewartRun run = run_ladewart(host, "status");
  stopper.join();
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.exit_status, 1);
  expect_fatal_line(run.result.err, "page load error net::ERR_CONNECTION_REFUSED");
  expect_clean(run);
}

}  // namespace
}  // namespace ladewart
