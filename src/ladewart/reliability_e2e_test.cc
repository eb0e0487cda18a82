// How runs end when something goes wrong around them: signals at any moment
// (taken or ignored), a killed program or browser, a page that never shows
// its word, a slow page, a closed standard-error pipe, an exception on a
// worker thread, runs that overlap. Each run gets a private TMPDIR, which
// must be empty afterwards, and no process may be left that names it.
// The built Ladewart program, the installed Chromium and the bundled
// wallbox simulator (or a small page server) on loopback.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "browser/session/session.h"
#include "core/scope.h"
#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"
#include "wallbox/environment.h"
#include "wallbox/process_end.h"
#include "wallbox_sim/simulator.h"

namespace ladewart {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kConfirmationEnd = "\nKommando wurde gesendet\n";
const std::vector<std::string> kStatusWords = {"Charging", "NotConnected", "Connected",
                                               "Finishing"};

std::vector<std::string> ladewart_args(const std::string& host, const std::string& command) {
  return {"Ladewart", "-host", host, "-wallbox", command};
}

support::ProcessOptions in_dir(const support::TempDir& tmp,
                               std::vector<std::string> environment = {}) {
  support::ProcessOptions options;
  options.environment = std::move(environment);
  options.environment.push_back("TMPDIR=" + tmp.path());
  return options;
}

// Checks that the runs in `tmp` left nothing: no name in the directory, no
// process naming it. Whatever was left is killed, so that one failure does
// not burden the runs after it. True when nothing was left.
bool expect_nothing_left(const support::TempDir& tmp) {
  std::vector<std::string> entries = tmp.entries();
  std::vector<std::string> processes = support::processes_mentioning(tmp.path());
  EXPECT_TRUE(entries.empty()) << "left in TMPDIR: " << ::testing::PrintToString(entries);
  EXPECT_TRUE(processes.empty()) << "processes left: " << ::testing::PrintToString(processes);
  if (!processes.empty()) support::kill_processes_mentioning(tmp.path());
  return entries.empty() && processes.empty();
}

// The text of the one fatal log line "YYYY/MM/DD hh:mm:ss <text>" that makes
// up `err`; empty (and a failure) when `err` is something else.
std::string fatal_text(const std::string& err) {
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]+)\n)");
  std::smatch match;
  if (!std::regex_match(err, match, line)) {
    ADD_FAILURE() << "not one fatal line: " << ::testing::PrintToString(err);
    return "";
  }
  return match[1];
}

bool is_status_word(const std::string& out) {
  for (const std::string& word : kStatusWords) {
    if (out == word) return true;
  }
  return false;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return std::to_string(signal);
  }
}

// Waits until `pred` holds or `limit` passed; the last value of `pred`.
// For what only /proc or the file system can tell (no notification there).
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A seed from LADEWART_TEST_SEED if set (to repeat a failed run), else a
// fresh one; tests print it in their failure messages.
unsigned test_seed() {
  if (const char* text = std::getenv("LADEWART_TEST_SEED"); text != nullptr && *text != '\0') {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// A "start" run against a page whose buttons appear 1.5 s after its load
// event: the browser's launch, the connection, the load and the wait for the
// button each take part of it. How long it takes depends on the machine and
// its load, so one run unsignalled measures it, and the offsets are spread
// over that time (a little past it, for runs that end first).
TEST(ReliabilityE2eTest, ASignalAtAnyMomentEndsTheRunByThatSignalAndLeavesNothing) {
  constexpr int kOffsets = 30;
  constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  wallbox_sim::Options options;
  options.buttons_delay = 1500ms;
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());

  const unsigned seed = test_seed();
  SCOPED_TRACE("LADEWART_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int run_ms = 0;
  {
    support::TempDir tmp("ladewart-reli");
    const auto started = Clock::now();
    support::ProcessResult whole = support::run_process(
        LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "start"), in_dir(tmp));
    run_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    expect_nothing_left(tmp);
  }
  std::uniform_int_distribution<int> offset_ms(0, run_ms + run_ms / 10);
  int by_signal = 0;
  int before_load = 0;
  int finished = 0;
  int left_something = 0;
  for (int i = 0; i < kOffsets; ++i) {
    const int signal = kSignals[i % 3];
    const auto offset = std::chrono::milliseconds(offset_ms(random));
    SCOPED_TRACE(signal_name(signal) + " after " + std::to_string(offset.count()) + " ms");
    support::TempDir tmp("ladewart-reli");
    const int loads_before = sim.loads();
    const auto started = Clock::now();
    support::ChildProcess run(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "start"),
                              in_dir(tmp));
    // The offset is the point of the test, not a wait for something.
    std::this_thread::sleep_until(started + offset);
    if (sim.loads() == loads_before) ++before_load;
    run.send(signal);
    support::ProcessResult result = run.wait();
    if (result.signal == signal) {
      ++by_signal;
    } else {
      // Only a run that was already over may end otherwise, and then as a
      // run that did its job.
      EXPECT_EQ(result.exit_status, 0) << "signal " << result.signal << ", err: " << result.err;
      EXPECT_TRUE(result.out.ends_with(kConfirmationEnd)) << result.out;
      ++finished;
    }
    if (!expect_nothing_left(tmp)) ++left_something;
  }
  std::cout << "signal offsets: " << kOffsets << " over 0-" << run_ms + run_ms / 10
            << " ms (seed " << seed << "), died by the signal: "
            << by_signal << ", of those before the page load: " << before_load
            << ", finished first: " << finished << ", left something: " << left_something
            << "\n";
}

// As under nohup (SIGHUP) or in a script's background job (SIGINT): the
// caller set the signal to be ignored, so it must not end the run, whether
// it comes before the browser starts or while it waits for the button.
TEST(ReliabilityE2eTest, ASignalTheCallerIgnoresDoesNotEndTheRun) {
  for (int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_name(signal));
    wallbox_sim::Options options;
    options.buttons_delay = 1500ms;
    wallbox_sim::Simulator sim(options);
    ASSERT_TRUE(sim.start());
    support::TempDir tmp("ladewart-reli");
    support::ProcessOptions process = in_dir(tmp);
    process.ignored_signals = {signal};
    support::ChildProcess run(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "start"),
                              process);
    run.send(signal);
    EXPECT_TRUE(sim.wait_for_loads(1, Clock::now() + 60s));
    run.send(signal);
    run.send(signal);
    support::ProcessResult result = run.wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with(kConfirmationEnd)) << result.out;
    EXPECT_TRUE(sim.wait_for_presses("Start Charging", 1, Clock::now() + 10s));
    EXPECT_EQ(sim.presses("Start Charging"), 1);
    expect_nothing_left(tmp);
  }
}

// SIGKILL cannot be caught, so the profile of the killed run stays; the
// next run in the same temporary directory removes it, and only it: a
// profile of a live process and names of another form are left alone.
TEST(ReliabilityE2eTest, TheNextRunSweepsTheProfileOfAKilledRun) {
  wallbox_sim::Options options;
  options.buttons_delay = 1500ms;
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  support::TempDir tmp("ladewart-reli");

  support::ChildProcess killed(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "start"),
                               in_dir(tmp));
  const std::string killed_prefix = "ladewart-" + std::to_string(killed.pid()) + "-";
  ASSERT_TRUE(sim.wait_for_loads(1, Clock::now() + 60s));
  killed.send(SIGKILL);
  support::ProcessResult first = killed.wait();
  EXPECT_EQ(first.signal, SIGKILL);
  // The browser goes by the parent-death signal, its helpers after it.
  std::vector<std::string> processes = support::wait_until_no_process_mentions(tmp.path(), 10s);
  EXPECT_TRUE(processes.empty()) << ::testing::PrintToString(processes);
  support::kill_processes_mentioning(tmp.path());
  std::vector<std::string> stale = tmp.entries();
  ASSERT_EQ(stale.size(), 1u) << ::testing::PrintToString(stale);
  EXPECT_TRUE(stale[0].starts_with(killed_prefix)) << stale[0];

  // Beside it: the profile of a live process (this one), a name of another
  // form, and a link and a plain file with the name of a gone run's profile.
  const std::string live = "ladewart-" + std::to_string(::getpid()) + "-1";
  const std::string link = killed_prefix + "7";
  const std::string file = killed_prefix + "9";
  const std::vector<std::string> kept = {live, "ladewart-notes", link, file};
  ASSERT_EQ(::mkdir((tmp.path() + "/" + live).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/ladewart-notes").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("ladewart-notes", (tmp.path() + "/" + link).c_str()), 0);
  std::ofstream(tmp.path() + "/" + file) << "not a profile\n";
  support::ProcessResult next =
      support::run_process(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "status"),
                           in_dir(tmp));
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_TRUE(is_status_word(next.out)) << next.out;
  std::vector<std::string> after = tmp.entries();
  std::sort(after.begin(), after.end());
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want) << "the stale profile " << stale[0] << " should be gone, nothing else";
  EXPECT_TRUE(support::processes_mentioning(tmp.path()).empty());
  support::kill_processes_mentioning(tmp.path());
}

// The browser's main process dies under the job (an out-of-memory kill, a
// crash): the run fails with its fatal line and still leaves nothing.
TEST(ReliabilityE2eTest, ABrowserKilledDuringAJobFailsTheRunAndLeavesNothing) {
  wallbox_sim::Options options;
  options.buttons_delay = 1500ms;
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  support::TempDir tmp("ladewart-reli");
  support::ChildProcess run(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "start"),
                            in_dir(tmp));
  ASSERT_TRUE(sim.wait_for_loads(1, Clock::now() + 60s));
  pid_t browser = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const support::BrowserProcess& p : support::browser_processes_in(tmp.path())) {
          if (p.main) browser = p.pid;
        }
        return browser != 0;
      },
      10s));
  ASSERT_NE(browser, 0);
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  support::ProcessResult result = run.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(fatal_text(result.err), "");
  std::cout << "fatal line after the browser was killed: " << result.err;
  expect_nothing_left(tmp);
}

// A read that never finds its word tries four times, each time with a fresh
// browser; the one before must be gone (process and profile) before the
// next one starts. Sampled from /proc while the read runs.
TEST(ReliabilityE2eTest, ARetriedReadNeverHasTwoBrowsersAlive) {
  wallbox_sim::Options options;
  options.no_status = true;
  wallbox_sim::Simulator sim(options);
  ASSERT_TRUE(sim.start());
  support::TempDir tmp("ladewart-reli");
  // The bound of the whole run is not what this is about: four attempts on
  // a busy machine may take longer than the default.
  support::ChildProcess run(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), "status"),
                            in_dir(tmp, {"LADEWART_JOB_TIMEOUT_SECONDS=120"}));
  auto finished = std::async(std::launch::async, [&run] { return run.wait(); });
  std::size_t most_browsers = 0;
  std::size_t most_profiles = 0;
  int samples = 0;
  do {
    std::size_t browsers = support::distinct_profiles(support::browser_processes_in(tmp.path()));
    std::size_t profiles = tmp.entries().size();
    most_browsers = std::max(most_browsers, browsers);
    most_profiles = std::max(most_profiles, profiles);
    ++samples;
  } while (finished.wait_for(10ms) != std::future_status::ready);
  support::ProcessResult result = finished.get();

  EXPECT_EQ(result.out, "Fehler: Status konnte nicht ermittelt werden");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(sim.loads(), 4);
  EXPECT_GE(most_browsers, 1u) << "the sampling never saw the browser";
  EXPECT_LE(most_browsers, 1u) << "browsers alive at once";
  EXPECT_LE(most_profiles, 1u) << "profiles at once";
  std::cout << samples << " samples, at most " << most_browsers << " browser(s) and "
            << most_profiles << " profile(s) at once\n";
  expect_nothing_left(tmp);
}

// A box that answers every page load after a delay with a page that shows
// no word: every read retries, and each attempt takes the delay.
class SlowWordlessBox {
 public:
  explicit SlowWordlessBox(std::chrono::milliseconds delay) : delay_(delay) {
    server_.Get("/wallbox", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++loads_;
      // The delay is what this box is for; stopping releases it early.
      cv_.wait_for(lock, delay_, [this] { return stopping_; });
      res.set_header("Cache-Control", "no-store");
      res.set_content("<html><body><p>Willkommen</p></body></html>", "text/html");
    });
    server_.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowWordlessBox() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  const std::chrono::milliseconds delay_;
  httplib::Server server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int loads_ = 0;          // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  int port_ = 0;
  std::thread thread_;  // last: joined before the members it uses go
};

// Four attempts of 3.5 s and more each would run far past a 10 s bound; the
// bound covers them all. (3.5 s, not less: on the headless shell a browser
// starts in a few hundred milliseconds, so a fourth load of a shorter delay
// would begin just inside the bound.) The ceiling on the wall time is generous (the
// bound, clean-up and a busy machine): it checks that the bound holds for
// the whole run, not how fast the run is.
TEST(ReliabilityE2eTest, ASlowPageWithoutWordsEndsWithinTheBoundOfTheWholeRun) {
  SlowWordlessBox box(3500ms);
  support::TempDir tmp("ladewart-reli");
  const auto started = Clock::now();
  support::ProcessResult result = support::run_process(
      LADEWART_EXECUTABLE, ladewart_args(box.host(), "status"),
      in_dir(tmp, {"LADEWART_JOB_TIMEOUT_SECONDS=10"}));
  const auto took = Clock::now() - started;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_status, 1);
  const std::string text = fatal_text(result.err);
  EXPECT_TRUE(text.starts_with("job timed out after 10s while ")) << text;
  EXPECT_LT(box.loads(), 4);
  EXPECT_LT(took, 20s) << std::chrono::duration<double>(took).count() << " s";
  std::cout << "bound 10 s: ended after " << std::chrono::duration<double>(took).count()
            << " s and " << box.loads() << " load(s): " << text << "\n";
  expect_nothing_left(tmp);
}

// A caller that stopped reading standard error (a closed log pipe) must not
// turn a failure into a death by SIGPIPE (status 141 in a shell).
TEST(ReliabilityE2eTest, AClosedStandardErrorPipeDoesNotKillTheRun) {
  support::TempDir tmp("ladewart-reli");
  // Nobody listens there: each run fails with its fatal line on standard
  // error.
  std::string host;
  {
    wallbox_sim::Simulator gone;
    ASSERT_TRUE(gone.start());
    host = gone.host_port();
  }
  for (const char* command : {"status", "start"}) {
    SCOPED_TRACE(command);
    support::ProcessOptions options = in_dir(tmp);
    options.stderr_reader_gone = true;
    support::ProcessResult result =
        support::run_process(LADEWART_EXECUTABLE, ladewart_args(host, command), options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    expect_nothing_left(tmp);
  }
}

// Four runs at once against one box, as a sensor and a switch of two home
// automations may start them: each is right, each press lands once.
TEST(ReliabilityE2eTest, FourOverlappingRunsAreEachRightAndLeaveNothing) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  const std::vector<std::string> commands = {"status", "start", "status", "eco"};
  std::vector<std::unique_ptr<support::TempDir>> dirs;
  std::vector<std::future<support::ProcessResult>> runs;
  for (const std::string& command : commands) {
    dirs.push_back(std::make_unique<support::TempDir>("ladewart-reli"));
    runs.push_back(std::async(std::launch::async, [&sim, &command, dir = dirs.back().get()] {
      return support::run_process(LADEWART_EXECUTABLE, ladewart_args(sim.host_port(), command),
                                  in_dir(*dir));
    }));
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i] + " #" + std::to_string(i));
    support::ProcessResult result = runs[i].get();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (commands[i] == "status") {
      EXPECT_TRUE(is_status_word(result.out)) << result.out;
    } else {
      EXPECT_TRUE(result.out.ends_with(kConfirmationEnd)) << result.out;
    }
    expect_nothing_left(*dirs[i]);
  }
  EXPECT_TRUE(sim.wait_for_presses("Start Charging", 1, Clock::now() + 10s));
  EXPECT_TRUE(sim.wait_for_presses("Set Eco", 1, Clock::now() + 10s));
  for (const auto& [label, count] : sim.all_presses()) {
    const bool pressed = label == "Start Charging" || label == "Set Eco";
    EXPECT_EQ(count, pressed ? 1 : 0) << label;
  }
}

// An exception that escapes a worker thread while the browser runs goes the
// fatal way: the browser is ended, its profile removed, one fatal line, exit
// status 1. In a child process of this test (a death test): the fast style,
// so that the child uses the temporary directory made here; nothing of this
// test process runs another thread yet.
TEST(ReliabilityE2eDeathTest, AnExceptionOnAWorkerThreadEndsTheBrowserAndRemovesItsProfile) {
  GTEST_FLAG_SET(death_test_style, "fast");
  support::TempDir tmp("ladewart-reli");
  const std::string dir = tmp.path();
  auto throw_while_the_browser_runs = [&dir] {
    ::setenv("TMPDIR", dir.c_str(), 1);
    const core::Scope process = core::Scope::background().child();
    wallbox::ProcessEnds ends(process);
    wallbox::BrowserEnvironment environment = wallbox::make_browser_environment();
    auto [browser_scope, end_browser_scope] =
        environment.open_browser_scope(process, wallbox::browser_options());
    auto [page_scope, end_page_scope] = environment.open_page_scope(browser_scope);
    core::Status status = browser::session::run_task_list(
        page_scope, {[&dir](const core::Scope&) -> core::Status {
          // The actions run once the browser is up; make sure of it.
          if (support::browser_processes_in(dir).empty()) std::_Exit(3);
          std::thread([] { throw std::runtime_error("thrown on a worker thread"); }).join();
          return {};
        }});
    std::_Exit(status ? 4 : 5);
  };
  EXPECT_EXIT(throw_while_the_browser_runs(), ::testing::ExitedWithCode(1),
              "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "internal error: thrown on a worker thread\n$");
  expect_nothing_left(tmp);
}

}  // namespace
}  // namespace ladewart
