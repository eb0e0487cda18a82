#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 2);
      const std::string user_data = "--user-data-dir=" + profile_;
      ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
              "--remote-debugging-port=0", user_data.c_str(), "about:blank",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
  }

  ~RealBrowser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (output_fd_ >= 0) ::close(output_fd_);
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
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
