// Launches of the installed Chromium.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "browser/launch/launch.h"
#include "browser/launch/test_files.h"

extern char** environ;

namespace browser::launch {
namespace {

using testing::program_options;

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kHelperVariable = "LADEWART_LAUNCH_E2E_HELPER";

// When started as the helper, this binary launches a browser, writes
// "PID PROFILE ENDPOINT" on standard output and waits to be killed. It runs
// before the tests so that it never gets to them.
[[maybe_unused]] const bool kHelperRan = [] {
  if (std::getenv(kHelperVariable) == nullptr) return false;
  auto [browser_scope, end] = open_browser_scope(core::Scope::background(), program_options());
  core::Scope page = browser_scope.child();
  auto gone = std::make_shared<core::Signal>(true);
  core::Result<RunningBrowser> browser = launch_browser(page, gone);
  std::string line = browser ? std::to_string(browser->pid) + " " + browser->profile_dir + " " +
                                   browser->endpoint + "\n"
                             : "error " + browser.error().text() + "\n";
  ssize_t ignored = write(1, line.data(), line.size());
  (void)ignored;
  for (;;) pause();
}();

bool reaped(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Reaps every child left (the browser's helper processes come to us once the
// browser is gone, because the test is their subreaper).
void reap_all_children() {
  int status;
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// Waits (bounded) until `pid`, a child of ours, has exited; then reaps it.
bool wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(bound.count()));
  close(fd);
  if (ready != 1) return false;
  int status;
  return waitpid(pid, &status, 0) == pid;
}

// Whether the browser at `endpoint` answers an HTTP request for its version.
bool answers(const std::string& endpoint) {
  // ws://127.0.0.1:PORT/devtools/browser/ID
  std::size_t colon = endpoint.find(':', 5);
  if (colon == std::string::npos) return false;
  int port = std::atoi(endpoint.c_str() + colon + 1);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n = read(s, buffer, sizeof buffer);
      ok = n > 0 && std::string(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  close(s);
  return ok;
}

TEST(LaunchE2E, LearnsTheEndpointAndCleansUpWhenThePageScopeEnds) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto [browser_scope, end_browser_scope] =
      open_browser_scope(core::Scope::background(), program_options());
  core::Scope page = browser_scope.child();
  auto gone = std::make_shared<core::Signal>(true);

  auto started = std::chrono::steady_clock::now();
  core::Result<RunningBrowser> browser = launch_browser(page, gone);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  std::cout << "launch took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_TRUE(browser->endpoint.starts_with("ws://127.0.0.1:")) << browser->endpoint;
  EXPECT_TRUE(answers(browser->endpoint));

  page.end();
  core::Scope bound =
      core::Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(gone->wait(bound));
  EXPECT_TRUE(reaped(browser->pid));
  EXPECT_FALSE(std::filesystem::exists(browser->profile_dir));
  end_browser_scope();
  // The browser's own temporary directory went with the profile.
  EXPECT_TRUE(tmp.entries().empty()) << tmp.entries().front();
}

struct Helper {
  pid_t pid = -1;
  pid_t browser = -1;
  std::string profile;
  std::string endpoint;
};

// Starts this binary as the helper and reads what it launched.
::testing::AssertionResult start_helper(const std::string& tmpdir, bool lambda, Helper& helper) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("TMPDIR=") || v.starts_with("LAMBDA_TASK_ROOT=")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("TMPDIR=" + tmpdir);
  env_text.push_back(std::string(kHelperVariable) + "=1");
  if (lambda) env_text.push_back("LAMBDA_TASK_ROOT=");
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawn(&helper.pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return ::testing::AssertionFailure() << "spawn: " << rc;
  }
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 60'000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  std::istringstream fields(line);
  fields >> helper.browser >> helper.profile >> helper.endpoint;
  if (helper.browser <= 0) return ::testing::AssertionFailure() << "helper said: " << line;
  return ::testing::AssertionSuccess();
}

class ParentDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans come to us, so the test can wait for the browser and reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override { reap_all_children(); }
  TempDir tmp_;
};

TEST_F(ParentDeath, HardKillOfTheLauncherTakesTheBrowserDown) {
  Helper helper;
  ASSERT_TRUE(start_helper(tmp_.path(), /*lambda=*/false, helper));
  ASSERT_EQ(kill(helper.pid, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(helper.pid, 60s));
  EXPECT_TRUE(wait_exit(helper.browser, 60s)) << "browser survived its parent";
  if (!reaped(helper.browser)) kill(helper.browser, SIGKILL);
}

TEST_F(ParentDeath, BrowserSurvivesWithLambdaTaskRoot) {
  Helper helper;
  ASSERT_TRUE(start_helper(tmp_.path(), /*lambda=*/true, helper));
  ASSERT_EQ(kill(helper.pid, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(helper.pid, 60s));
  // By now a parent-death signal would have been sent.
  EXPECT_TRUE(answers(helper.endpoint)) << "browser died with its parent";
  ASSERT_EQ(kill(helper.browser, SIGKILL), 0);
  EXPECT_TRUE(wait_exit(helper.browser, 60s));
}

}  // namespace
}  // namespace browser::launch
