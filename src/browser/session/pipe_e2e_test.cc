// The pipe transport against the installed browser: a session over
// --remote-debugging-pipe reads a page served on loopback, and the browser's
// processes hold no listening TCP socket (the port launch's do, which keeps
// the check honest).

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/launch/launch.h"
#include "browser/routing/routing.h"
#include "browser/session/session.h"
#include "browser/session/page_server.h"
#include "browser/session/test_env.h"

namespace browser::session {
namespace {

using testing::PageServer;
using testing::TempDir;

constexpr char kPipePage[] =
    "<!doctype html><html><head><title>t</title></head>"
    "<body><p>Status: Connected</p><p>Mode Eco</p></body></html>";

std::vector<launch::LaunchOption> service_options(bool pipe) {
  std::vector<launch::LaunchOption> options = launch::default_launch_options();
  options.push_back(launch::browser_flag("headless", true));
  options.push_back(launch::browser_flag("disable-gpu", true));
  options.push_back(launch::browser_flag("no-sandbox", true));
  options.push_back(launch::browser_flag("disable-dev-shm-usage", true));
  options.push_back(launch::window_size_flag(10, 10));
  options.push_back(launch::browser_flag("enable-automation", false));
  options.push_back(launch::browser_flag("disable-extensions", true));
  options.push_back(launch::browser_flag("disable-background-timer-throttling", false));
  options.push_back(launch::exec_path_option("/usr/bin/chromium"));
  if (pipe) options.push_back(launch::pipe_transport_option());
  return options;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes of the group that `leader` leads.
std::vector<pid_t> process_group(pid_t leader) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/PID/stat: "pid (comm) state ppid pgrp ..."; comm may hold
    // spaces and parentheses, so the fields are counted after the last ')'.
    const std::string stat = read_text(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == leader) members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

// Inodes of the TCP sockets in state LISTEN (0A) of /proc/net/tcp and tcp6.
std::set<std::string> listening_inodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_text(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (st == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// The listening TCP sockets held by any process of the group `leader` leads,
// as "PID: socket:[INODE]".
std::vector<std::string> listening_sockets_of_group(pid_t leader) {
  const std::set<std::string> listening = listening_inodes();
  std::vector<std::string> found;
  for (pid_t pid : process_group(leader)) {
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!target.starts_with("socket:[")) continue;
      const std::string inode = target.substr(8, target.size() - 9);
      if (listening.contains(inode)) found.push_back(std::to_string(pid) + ": " + target);
    }
  }
  return found;
}

// Opens a browser (over the pipe or the port), loads the page and reads its
// text; hands the browser's pid and listening sockets out before closing.
struct Visit {
  std::string text;
  pid_t pid = 0;
  std::string profile;
  std::string endpoint;
  std::size_t group_size = 0;
  std::vector<std::string> listening;
  std::string cmdline;
};

void visit(bool pipe, const std::string& url, Visit& out) {
  auto [browser_scope, end_browser_scope] =
      launch::open_browser_scope(core::Scope::background(), service_options(pipe));
  auto [page_scope, cancel] = open_page_scope(browser_scope);

  core::Status run = run_task_list(page_scope, {[&](const core::Scope& scope) -> core::Status {
                                     core::Result<nlohmann::json> navigated = execute_command(
                                         scope, "Page.navigate", nlohmann::json{{"url", url}});
                                     if (!navigated) return core::fail(navigated.error());
                                     return {};
                                   }});
  ASSERT_TRUE(run.has_value()) << run.error().text();

  // The page's text, once the load is complete.
  EXPECT_TRUE(testing::eventually([&] {
    core::Status read = run_task_list(
        page_scope, {[&](const core::Scope& scope) -> core::Status {
          core::Result<nlohmann::json> evaluated = execute_command(
              scope, "Runtime.evaluate",
              nlohmann::json{
                  {"expression", "document.readyState === 'complete' && document.URL === '" + url +
                                     "' ? document.body.innerText : ''"},
                  {"returnByValue", true}});
          if (!evaluated) return core::fail(evaluated.error());
          out.text = evaluated->value("result", nlohmann::json::object()).value("value", "");
          return {};
        }});
    return read.has_value() && !out.text.empty();
  }));

  std::shared_ptr<PageScopeState> state = page_scope.find<PageScopeState>();
  ASSERT_NE(state, nullptr);
  {
    core::MutexLock lock(state->mu);
    ASSERT_NE(state->browser, nullptr);
    out.pid = state->browser->pid;
    out.profile = state->browser->profile_dir;
    out.endpoint = state->browser->endpoint;
    // The session has taken the pipe's ends over.
    EXPECT_FALSE(state->browser->pipe_from_browser);
    EXPECT_FALSE(state->browser->pipe_to_browser);
  }
  out.group_size = process_group(out.pid).size();
  out.listening = listening_sockets_of_group(out.pid);
  out.cmdline = read_text("/proc/" + std::to_string(out.pid) + "/cmdline");
  std::replace(out.cmdline.begin(), out.cmdline.end(), '\0', ' ');

  cancel();
  EXPECT_TRUE(testing::process_gone(out.pid));
  EXPECT_FALSE(std::filesystem::exists(out.profile));
  end_browser_scope();
}

TEST(PipeE2e, ReadsAPageAndListensOnNoPort) {
  TempDir tmp(/*as_tmpdir=*/true);
  ASSERT_FALSE(tmp.path().empty());
  PageServer server(kPipePage);

  Visit pipe;
  visit(true, server.url(), pipe);
  EXPECT_EQ(pipe.text, "Status: Connected\n\nMode Eco");
  EXPECT_EQ(pipe.endpoint, "");
  EXPECT_NE(pipe.cmdline.find("--remote-debugging-pipe"), std::string::npos) << pipe.cmdline;
  EXPECT_EQ(pipe.cmdline.find("--remote-debugging-port"), std::string::npos) << pipe.cmdline;
  // The browser's helpers are in the group too, and none of them listens.
  EXPECT_GT(pipe.group_size, 1u);
  EXPECT_TRUE(pipe.listening.empty()) << pipe.listening.front();

  // The same check finds the port of a browser launched the usual way.
  Visit port;
  visit(false, server.url(), port);
  EXPECT_EQ(port.text, "Status: Connected\n\nMode Eco");
  EXPECT_TRUE(port.endpoint.starts_with("ws://127.0.0.1:")) << port.endpoint;
  EXPECT_EQ(port.listening.size(), 1u);

  EXPECT_TRUE(tmp.empty());
}

}  // namespace
}  // namespace browser::session
