#include "browser/launch/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "browser/launch/helpers.h"
#include "browser/launch/test_files.h"
#include "core/log.h"
#include "core/proc.h"

namespace browser::launch {
namespace {

using testing::program_options;

using namespace std::chrono_literals;
using testing::read_file;
using testing::read_lines;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets a private TMPDIR (where the profile goes) and a directory for
// fake browsers: shell scripts that record their arguments and their TMPDIR
// and then print what the test wants.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() : tmpdir_env_("TMPDIR", tmp_.path()) {}

  void TearDown() override {
    EXPECT_TRUE(tmp_.entries().empty()) << "left in TMPDIR: " << tmp_.entries().front();
  }

  // A fake browser whose output and behaviour are the shell commands `body`;
  // `name` is its file name.
  std::string fake_browser(const std::string& body, const std::string& name = "fake-browser") {
    std::string path = bin_ / name;
    write_file(path,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > '" + args_file() + "'\n"
               "printf '%s\\n' \"$TMPDIR\" > '" + bin_ / "tmpdir" + "'\n" + body + "\n",
               0755);
    return path;
  }
  std::string args_file() const { return bin_ / "args"; }

  // Opens the scopes with the program's options and the given browser.
  void open(const std::string& browser, std::vector<LaunchOption> extra = {}) {
    std::vector<LaunchOption> options = program_options();
    options.push_back(exec_path_option(browser));
    for (auto& o : extra) options.push_back(std::move(o));
    auto [scope, end] = open_browser_scope(core::Scope::background(), options);
    browser_scope_ = scope;
    end_browser_scope_ = end;
    page_ = browser_scope_.child();
  }

  core::Result<RunningBrowser> launch() { return launch_browser(page_, gone_); }

  // Waits (bounded) until the exit watcher has given browser_gone.
  ::testing::AssertionResult browser_gone() {
    core::Scope bound = core::Scope::background().child_with_deadline(
        std::chrono::steady_clock::now() + 60s);
    if (gone_->wait(bound)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "browser_gone not given";
  }

  TempDir tmp_;
  TempDir bin_;
  ScopedEnv tmpdir_env_;
  core::Scope browser_scope_ = core::Scope::background();
  std::function<void()> end_browser_scope_;
  core::Scope page_ = core::Scope::background();
  std::shared_ptr<core::Signal> gone_ = std::make_shared<core::Signal>(true);
};

constexpr const char* kEndpointOutput =
    "printf 'Fontconfig warning: nothing\\n\\nDevTools listening on "
    "ws://127.0.0.1:4711/devtools/browser/abc \\r\\n'\n"
    "exec sleep 1000";

TEST_F(LaunchTest, StartsWithTheFullCommandLineAndLearnsTheEndpoint) {
  open(fake_browser(kEndpointOutput));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  EXPECT_EQ(browser->endpoint, "ws://127.0.0.1:4711/devtools/browser/abc");
  EXPECT_FALSE(gone_->raised());

  // A fresh owner-only profile inside our TMPDIR, named after this process.
  const std::string& profile = browser->profile_dir;
  EXPECT_EQ(profile.rfind(tmp_.path() + "/ladewart-" + std::to_string(getpid()) + "-", 0),
            0u)
      << profile;
  struct stat st {};
  ASSERT_EQ(stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> args = read_lines(args_file());
  ASSERT_EQ(args.size(), 31u);
  EXPECT_EQ(args[28], "--user-data-dir=" + profile);
  EXPECT_EQ(args[29], "--remote-debugging-port=0");
  EXPECT_EQ(args[30], "about:blank");
  std::multiset<std::string> switches(args.begin(), args.begin() + 28);
  EXPECT_EQ(switches.count("--no-sandbox"), 1u);
  EXPECT_EQ(switches.count("--headless"), 1u);
  EXPECT_EQ(switches.count("--window-size=10,10"), 1u);
  EXPECT_EQ(switches.count("--enable-automation"), 0u);
  EXPECT_EQ(switches.count("--disable-background-timer-throttling"), 0u);

  // The browser's own temporary files go into the profile.
  EXPECT_EQ(read_file(bin_ / "tmpdir"), profile + "/tmp\n");

  // Ending the browser scope kills the browser and waits for the clean-up.
  end_browser_scope_();
  EXPECT_TRUE(reaped(browser->pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
  // The watcher counts itself out just before it gives browser_gone.
  EXPECT_TRUE(browser_gone());
}

// What only the headless shell gets reaches a program of its name only, over
// the common switches; the full browser's command line stays as it was.
TEST_F(LaunchTest, TheHeadlessShellsOwnSwitchesReachOnlyTheShell) {
  struct Case {
    const char* name;
    bool shell;
  };
  for (const Case c : {Case{"chromium-headless-shell", true}, Case{"headless_shell", true},
                       Case{"chromium", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<LaunchOption> extra;
    extra.push_back(headless_shell_flag("single-process", true));
    extra.push_back(headless_shell_flag("window-size", std::string("1,1")));
    open(fake_browser(kEndpointOutput, c.name), std::move(extra));
    core::Result<RunningBrowser> browser = launch();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    std::vector<std::string> args = read_lines(args_file());
    EXPECT_EQ(args.size(), c.shell ? 32u : 31u);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--single-process"), c.shell ? 1 : 0);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--window-size=1,1"), c.shell ? 1 : 0);
    EXPECT_EQ(std::count(args.begin(), args.end(), "--window-size=10,10"), c.shell ? 0 : 1);
    end_browser_scope_();
    EXPECT_TRUE(browser_gone());
  }
}

// The service's browser gets only the variables it is given by name; a
// secret of the service's environment is not in the running browser's
// (/proc/PID/environ, what the browser and anything that takes it over can
// read). Without the option (the command-line tool) it gets them all.
TEST_F(LaunchTest, OnlyTheKeptVariablesReachTheBrowsersEnvironment) {
  ScopedEnv secret("SUPERVISOR_TOKEN", "supervisor-secret");
  ScopedEnv credentials("CREDENTIALS_DIRECTORY", "/run/credentials/ladewartd.service");
  ScopedEnv locale("LC_TIME", "de_DE.UTF-8");
  ScopedEnv kept("LADEWART_TEST_KEPT", "yes");
  for (bool only_kept : {true, false}) {
    SCOPED_TRACE(only_kept ? "kept by name" : "everything");
    std::vector<LaunchOption> extra;
    if (only_kept) {
      extra.push_back([](LaunchSettings& s) {
        s.kept_variables = std::vector<std::string>{"PATH", "LC_*", "LADEWART_TEST_KEPT"};
      });
    }
    // The shell stays (no exec after the endpoint line): a process in the
    // middle of an exec shows an empty environment for a moment.
    std::string stays = kEndpointOutput;
    stays.replace(stays.find("exec sleep"), 4, "");
    open(fake_browser(stays), std::move(extra));
    core::Result<RunningBrowser> browser = launch();
    ASSERT_TRUE(browser.has_value()) << browser.error().text();
    std::ifstream file("/proc/" + std::to_string(browser->pid) + "/environ");
    std::vector<std::string> env;
    for (std::string entry; std::getline(file, entry, '\0');) env.push_back(entry);
    ASSERT_FALSE(env.empty());
    auto has = [&env](const std::string& entry) {
      return std::count(env.begin(), env.end(), entry) == 1;
    };
    EXPECT_EQ(has("SUPERVISOR_TOKEN=supervisor-secret"), !only_kept);
    EXPECT_EQ(has("CREDENTIALS_DIRECTORY=/run/credentials/ladewartd.service"), !only_kept);
    EXPECT_TRUE(has("LC_TIME=de_DE.UTF-8"));
    EXPECT_TRUE(has("LADEWART_TEST_KEPT=yes"));
    EXPECT_TRUE(has("PATH=" + std::string(std::getenv("PATH"))));
    EXPECT_TRUE(std::any_of(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("TMPDIR="); }));
    end_browser_scope_();
    EXPECT_TRUE(browser_gone());
  }
}

TEST_F(LaunchTest, EndingThePageScopeKillsTheBrowserAndRemovesTheProfile) {
  open(fake_browser(kEndpointOutput));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  page_.end();
  ASSERT_TRUE(browser_gone());
  EXPECT_TRUE(reaped(browser->pid));
  EXPECT_FALSE(std::filesystem::exists(browser->profile_dir));
  end_browser_scope_();
}

// Helpers of the browser (here: one that writes into the profile and never
// ends by itself) must not outlive the run: they are given a moment to end,
// then killed, and only then is the profile removed.
TEST_F(LaunchTest, HelpersThatOutliveTheBrowserAreEndedBeforeTheProfileGoes) {
  std::string helper_pid = bin_ / "helper-pid";
  open(fake_browser("(trap '' TERM; while :; do touch \"$TMPDIR/busy\"; sleep 0.05; done) &\n"
                    "echo $! > '" + helper_pid + "'\n" + kEndpointOutput));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  page_.end();
  ASSERT_TRUE(browser_gone());
  pid_t helper = static_cast<pid_t>(std::stol(read_file(helper_pid)));
  EXPECT_TRUE(reaped(helper) || core::group_members(browser->pid).empty())
      << "helper " << helper << " still running";
  EXPECT_TRUE(core::group_members(browser->pid).empty());
  EXPECT_FALSE(std::filesystem::exists(browser->profile_dir));
  end_browser_scope_();
}

TEST_F(LaunchTest, OutputEndingBeforeTheEndpointGivesTheCompleteLines) {
  open(fake_browser("printf 'one\\ntwo\\nunfinished'\nexit 1"));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error().text(), "chrome failed to start:\none\ntwo\n");
  // The browser went by itself: the exit watcher cleans up without a kill.
  ASSERT_TRUE(browser_gone());
  end_browser_scope_();
}

TEST_F(LaunchTest, SilentBrowserTimesOutAndStaysUnderThePageScope) {
  open(fake_browser("exec sleep 1000"), {endpoint_read_limit_option(200ms)});
  core::Result<RunningBrowser> browser = launch();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error().text(), "websocket url timeout reached");
  EXPECT_FALSE(gone_->raised()) << "the browser must still be running";
  page_.end();
  ASSERT_TRUE(browser_gone());
  end_browser_scope_();
}

TEST_F(LaunchTest, BrowserDyingOnItsOwnIsCleanedUp) {
  open(fake_browser("printf 'DevTools listening on ws://x\\n'\nexit 0"));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  ASSERT_TRUE(browser_gone());
  EXPECT_TRUE(reaped(browser->pid));
  EXPECT_FALSE(std::filesystem::exists(browser->profile_dir));
  EXPECT_FALSE(page_.ended());
  end_browser_scope_();
}

// A scope that has ended before the launch starts nothing: no profile, no
// process, and nothing for the scope's owner to wait for.
TEST_F(LaunchTest, AlreadyEndedPageScopeStartsNothing) {
  open(fake_browser(kEndpointOutput));
  page_.end();
  core::Result<RunningBrowser> browser = launch();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error().text(), "context canceled");
  EXPECT_TRUE(gone_->raised());
  EXPECT_TRUE(tmp_.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(args_file())) << "the browser was started";
  end_browser_scope_();
}

// Profiles that killed runs left behind go at the next launch; a live run's
// stays.
TEST_F(LaunchTest, LaunchSweepsProfilesOfRunsThatAreGone) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  waitpid(gone, &status, 0);
  const std::string stale = tmp_ / ("ladewart-" + std::to_string(gone) + "-42");
  const std::string live = tmp_ / ("ladewart-" + std::to_string(getppid()) + "-42");
  ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(live.c_str(), 0700), 0);
  open(fake_browser(kEndpointOutput));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  end_browser_scope_();
  std::filesystem::remove(live);
}

// The exit watcher names a profile it could not remove in an ERROR line.
// Here a file in it is made immutable, which not even root can unlink.
TEST_F(LaunchTest, ProfileThatCannotBeRemovedIsNamedInAnErrorLine) {
  open(fake_browser("touch \"$TMPDIR/pinned\"\n" + std::string(kEndpointOutput)));
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  const std::string pinned = browser->profile_dir + "/tmp/pinned";
  if (!testing::set_immutable(pinned, true)) {
    end_browser_scope_();
    GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
  }
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  {
    core::log::ScopedSink sink([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    end_browser_scope_();
  }
  testing::set_immutable(pinned, false);
  std::filesystem::remove_all(browser->profile_dir);
  EXPECT_TRUE(gone_->raised());
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "ERROR: could not remove the profile directory " +
                               browser->profile_dir + ": Operation not permitted\n";
  EXPECT_TRUE(lines[0].ends_with(expected)) << lines[0];
}

TEST_F(LaunchTest, StartFailureRemovesTheFreshProfileAtOnce) {
  TempDir empty_bin;
  std::string not_executable = bin_ / "not-executable";
  write_file(not_executable, "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::string exec_path;
    std::string error;
  };
  const Case cases[] = {
      {"bare name not on PATH", "google-chrome",
       "exec: \"google-chrome\": executable file not found in $PATH"},
      {"missing file", bin_ / "nothing-here",
       "fork/exec " + bin_ / "nothing-here" + ": No such file or directory"},
      {"file without execute permission", not_executable,
       "fork/exec " + not_executable + ": Permission denied"},
  };
  ScopedEnv path_env("PATH", empty_bin.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.exec_path);
    core::Result<RunningBrowser> browser = launch();
    ASSERT_FALSE(browser.has_value());
    EXPECT_EQ(browser.error().text(), c.error);
    EXPECT_TRUE(tmp_.entries().empty());
    EXPECT_TRUE(gone_->raised()) << "nothing was started, so nothing to wait for";
    end_browser_scope_();
  }
}

// A caller may pass descriptors in without close-on-exec; the browser must
// not inherit them (nor anything else beyond its standard three). The fake
// lists its descriptors and ends, so the listing comes back in the failure.
TEST_F(LaunchTest, BrowserGetsOnlyTheStandardDescriptors) {
  int passed_in[4] = {::open("/dev/null", O_RDONLY), -1, -1, -1};
  ASSERT_EQ(pipe(passed_in + 1), 0);
  passed_in[3] = dup2(passed_in[0], 200);
  for (int fd : passed_in) ASSERT_GE(fd, 3);
  // `ls` itself holds one more: the directory it reads.
  open(fake_browser("ls /proc/self/fd | sort -n | tr '\\n' ' ' | sed 's/ $/\\n/'\nexit 1"));
  core::Result<RunningBrowser> browser = launch();
  for (int fd : passed_in) close(fd);
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error().text(), "chrome failed to start:\n0 1 2 3\n");
  ASSERT_TRUE(browser_gone());
  end_browser_scope_();
}

TEST_F(LaunchTest, SuppliedProfileIsUsedAndKept) {
  TempDir own_profile;
  open(fake_browser(kEndpointOutput),
       {browser_flag("user-data-dir", own_profile.path())});
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  EXPECT_EQ(browser->profile_dir, "");
  std::vector<std::string> args = read_lines(args_file());
  EXPECT_EQ(args.size(), 31u);  // the table entry takes the place of the fresh one
  EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=" + own_profile.path()), 1);
  // Nothing of ours in the profile, so the browser's TMPDIR is left alone.
  EXPECT_EQ(read_file(bin_ / "tmpdir"), tmp_.path() + "\n");
  end_browser_scope_();
  EXPECT_TRUE(std::filesystem::is_directory(own_profile.path()));
}

// The pipe transport's side of a fake browser: reads until the first NUL
// from `fd`, waiting at most 20 s; what came before the NUL, "EOF" at the
// end of stream, "timeout" when nothing more came.
std::string read_until_nul(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return "EOF";
    if (c == '\0') return text;
    text.push_back(c);
  }
  return "timeout";
}

// A fake browser in pipe mode: it lists its descriptors, greets on 4, and
// records what it reads on 3 until the end of stream.
TEST_F(LaunchTest, PipeTransportHandsTheBrowserDescriptorsThreeAndFour) {
  const std::string fds = bin_ / "fds";
  const std::string received = bin_ / "received";
  const std::string output = bin_ / "output";
  open(fake_browser("ls -l /proc/self/fd > '" + fds + "'\n"
                    "out=$(readlink /proc/$$/fd/1 /proc/$$/fd/2) && echo \"$out\" > '" + output + "'\n"
                    "printf '{\"method\":\"Hello\"}\\0' >&4\n"
                    "cat <&3 > '" + received + ".part' && mv '" + received + ".part' '" +
                    received + "'\n"
                    "exec sleep 1000"),
       {pipe_transport_option()});
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  EXPECT_EQ(browser->endpoint, "");
  ASSERT_TRUE(browser->pipe_from_browser);
  ASSERT_TRUE(browser->pipe_to_browser);

  EXPECT_EQ(read_until_nul(browser->pipe_from_browser.get()), R"({"method":"Hello"})");
  const std::string command = std::string(R"({"id":1,"method":"Browser.getVersion"})") + '\0';
  ASSERT_EQ(write(browser->pipe_to_browser.get(), command.data(), command.size()),
            static_cast<ssize_t>(command.size()));
  browser->pipe_to_browser.reset();  // the fake's cat ends
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(received) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(received), command);

  // The same switches as the port launch, with the pipe in place of the port.
  std::vector<std::string> args = read_lines(args_file());
  ASSERT_EQ(args.size(), 31u);
  EXPECT_EQ(args[29], "--user-data-dir=" + browser->profile_dir);
  EXPECT_EQ(args[30], "about:blank");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--remote-debugging-pipe"), 1);
  EXPECT_EQ(
      std::count_if(args.begin(), args.end(),
                    [](const std::string& a) { return a.starts_with("--remote-debugging-port"); }),
      0);

  // Standard output and error go to /dev/null.
  EXPECT_EQ(read_file(output), "/dev/null\n/dev/null\n");
  // 0 from /dev/null, 1 the listing, 2 to /dev/null, the two sockets, and
  // the directory `ls` reads; nothing else.
  std::map<std::string, std::string> targets;
  for (const std::string& line : read_lines(fds)) {
    std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::size_t name = line.rfind(' ', arrow - 1);
    targets[line.substr(name + 1, arrow - name - 1)] = line.substr(arrow + 4);
  }
  EXPECT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets["0"], "/dev/null");
  EXPECT_EQ(targets["1"], fds);
  EXPECT_EQ(targets["2"], "/dev/null");
  EXPECT_TRUE(targets["3"].starts_with("socket:[")) << targets["3"];
  EXPECT_TRUE(targets["4"].starts_with("socket:[")) << targets["4"];
  EXPECT_NE(targets["3"], targets["4"]);

  end_browser_scope_();
  EXPECT_TRUE(reaped(browser->pid));
  EXPECT_TRUE(browser_gone());
}

// Nothing is waited for in pipe mode, so a browser that dies at once is
// noticed by the reader: the pipe ends, because no copy of the browser's
// ends stays behind in this process.
TEST_F(LaunchTest, PipeEndsWhenTheBrowserExits) {
  open(fake_browser("echo 'no X server' >&2\nexit 1"), {pipe_transport_option()});
  core::Result<RunningBrowser> browser = launch();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  EXPECT_EQ(read_until_nul(browser->pipe_from_browser.get()), "EOF");
  EXPECT_TRUE(browser_gone());
  end_browser_scope_();
}

TEST(WatchConnectionLoss, EndsThePageScopeWhenTheConnectionIsLost) {
  core::Scope page = core::Scope::background().child();
  auto lost = std::make_shared<core::Signal>();
  std::jthread watch = watch_connection_loss(page, lost);
  EXPECT_FALSE(page.ended());
  lost->raise();
  core::Scope bound =
      core::Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 60s);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Both end together: the page scope first, or the bound's deadline.
  std::stop_callback wake(page.token(), [&cv] { cv.notify_all(); });
  bound.wait(cv, lock, [&page] { return page.ended(); });
  EXPECT_TRUE(page.ended());
}

// Its owner can end the watch while the connection is still there; the page
// scope goes on.
TEST(WatchConnectionLoss, StopsWhenItsOwnerJoinsIt) {
  core::Scope page = core::Scope::background().child();
  auto lost = std::make_shared<core::Signal>();
  std::jthread watch = watch_connection_loss(page, lost);
  watch.request_stop();
  watch.join();
  EXPECT_FALSE(page.ended());
  lost->raise();
  EXPECT_FALSE(page.ended());
}

}  // namespace
}  // namespace browser::launch
