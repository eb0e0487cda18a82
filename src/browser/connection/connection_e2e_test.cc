#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "browser/connection/connection.h"

namespace browser::connection {
namespace {

// The installed Chromium with a throw-away profile. Its stderr is read until
// the endpoint line; the process is killed and reaped, the profile removed.
class RealBrowser {
 public:
  RealBrowser() {
    char dir_template[] = "/tmp/ladewart-conn-e2e-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return;
    profile_ = dir_template;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // The browser's own temporary files go into the profile too, so that
    // removing the profile leaves nothing behind.
    const std::string browser_tmp = profile_ + "/tmp";
    ::mkdir(browser_tmp.c_str(), 0700);
    std::vector<std::string> env_entries;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env_entries.emplace_back(*e);
    }
    env_entries.push_back("TMPDIR=" + browser_tmp);
    std::vector<char*> envp;
    for (std::string& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string user_data = "--user-data-dir=" + profile_;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that the kill takes the helper processes too.
      ::setpgid(0, 0);
      ::dup2(pipe_fds[1], 2);
      ::execle("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
               "--remote-debugging-port=0", user_data.c_str(), "about:blank",
               static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
  }

  ~RealBrowser() {
    if (pid_ > 0) {
      // The group before the reaping, while its id cannot be reused.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
    // Helpers killed a moment ago may still be going down; try for a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!profile_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(profile_, ignored);
      if (!std::filesystem::exists(profile_, ignored) ||
          std::chrono::steady_clock::now() > give_up) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The ws:// address from "DevTools listening on ..."; empty when the
  // browser did not print it within a generous minute.
  std::string endpoint() {
    const std::string marker = "DevTools listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string output;
    while (output_fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      std::size_t at = output.find(marker);
      if (at != std::string::npos) {
        std::size_t end = output.find('\n', at);
        if (end != std::string::npos) return output.substr(at + marker.size(), end - at - marker.size());
      }
      pollfd p{output_fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string profile_;
};

TEST(ConnectionE2E, TalksToTheInstalledChromium) {
  RealBrowser browser;
  const std::string endpoint = browser.endpoint();
  ASSERT_EQ(endpoint.rfind("ws://127.0.0.1:", 0), 0u) << endpoint;

  auto scope = core::Scope::background().child_with_deadline(std::chrono::steady_clock::now() +
                                                             std::chrono::seconds(30));
  auto conn = dial_devtools(scope, endpoint);
  ASSERT_TRUE(conn) << conn.error().text();

  core::Message command;
  command.id = 1;
  command.method = "Target.getTargets";
  ASSERT_TRUE((*conn)->write_message(command));
  while (true) {
    auto m = (*conn)->read_message();
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_TRUE(*m) << "browser closed the connection";
    if ((**m).id != 1) continue;  // an event; not expected, but allowed
    EXPECT_FALSE((**m).error);
    ASSERT_TRUE((**m).result);
    EXPECT_TRUE((**m).result->contains("targetInfos")) << (**m).result->dump();
    break;
  }
  EXPECT_TRUE((*conn)->close_connection());
}

}  // namespace
}  // namespace browser::connection
