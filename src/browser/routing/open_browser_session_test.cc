#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "browser/routing/browser_session.h"
#include "browser/routing/test_fixture.h"
#include "core/format.h"
#include "core/signal.h"
#include "tests/support/ws_peer.h"

namespace browser::routing {
namespace {

using test::json;

// A loopback port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_raised(const core::Signal& signal) {
  const core::Scope bound = core::Scope::background().child_with_deadline(
      std::chrono::steady_clock::now() + test::kPatience);
  return signal.wait(bound).has_value();
}

TEST(OpenBrowserSessionTest, DialFailureNamesTheEndpointAndKeepsTheKind) {
  const core::Scope page_scope = core::Scope::background().child();
  const int port = closed_port();
  ASSERT_NE(port, 0);
  const std::string endpoint = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x";
  core::Result<std::shared_ptr<BrowserSession>> session =
      open_browser_session(page_scope, endpoint);
  ASSERT_FALSE(session.has_value());
  const std::string prefix = "could not dial " + core::quote(endpoint) + ": ";
  EXPECT_TRUE(session.error().text().starts_with(prefix)) << session.error().text();
  EXPECT_GT(session.error().text().size(), prefix.size()) << "the cause follows";

  const core::Scope ended = core::Scope::background().child();
  ended.end();
  session = open_browser_session(ended, endpoint);
  ASSERT_FALSE(session.has_value());
  // The connection words its own cause; what matters here is the prefix and
  // that the scope end stays recognisable through the wrapping.
  EXPECT_TRUE(session.error().text().starts_with(prefix)) << session.error().text();
  EXPECT_TRUE(session.error().text().ends_with("context canceled")) << session.error().text();
  EXPECT_EQ(session.error().kind(), core::ErrorKind::kCanceled);
}

// The whole way over a real socket: a command and its reply, an event, and
// the two ways a session ends its connection.
TEST(OpenBrowserSessionTest, OverALoopbackSocket) {
  test::LogCapture log;
  test_support::WsPeer peer;
  peer.serve([](const json& message, test_support::WsPeer& p) {
    if (!message.is_object()) return;
    p.send_json({{"method", "Target.targetCreated"},
                 {"params", {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}}}}}});
    p.send_json({{"id", message["id"]}, {"result", {{"method", message["method"]}}}});
  });
  const core::Scope page_scope = core::Scope::background().child();
  core::Result<std::shared_ptr<BrowserSession>> opened =
      open_browser_session(page_scope, peer.endpoint());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::shared_ptr<BrowserSession> session = *opened;

  test::Recorder<std::string> seen;
  session->add_listener(page_scope, test::recording_listener(seen));
  core::Result<json> result = session->execute_command(page_scope, "Target.getTargets");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, json({{"method", "Target.getTargets"}}));
  EXPECT_EQ(seen.values(), (std::vector<std::string>{"Target.targetCreated", "reply 1"}));

  // The browser going away wakes the blocked reader: the signal rises.
  peer.close();
  EXPECT_TRUE(wait_raised(*session->lost_connection()));
  EXPECT_FALSE(page_scope.ended());
  EXPECT_TRUE(log.lines().empty());
}

TEST(OpenBrowserSessionTest, EndingThePageScopeClosesTheSocket) {
  test_support::WsPeer peer;
  peer.serve([](const json&, test_support::WsPeer&) {});
  const core::Scope page_scope = core::Scope::background().child();
  core::Result<std::shared_ptr<BrowserSession>> opened =
      open_browser_session(page_scope, peer.endpoint());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  page_scope.end();
  EXPECT_TRUE(peer.wait_client_closed());
  EXPECT_TRUE(wait_raised(*(*opened)->lost_connection()));
}

// The browser's side of the debugging pipe: descriptor 3 (what it reads)
// and 4 (what it writes), on socketpairs as the launch makes them.
struct PipeBrowser {
  core::UniqueFd reads;   // the browser's descriptor 3
  core::UniqueFd writes;  // the browser's descriptor 4
  core::UniqueFd ours_from_browser;
  core::UniqueFd ours_to_browser;

  PipeBrowser() {
    int from[2];
    int to[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to) != 0) {
      return;
    }
    ours_from_browser.reset(from[0]);
    writes.reset(from[1]);
    ours_to_browser.reset(to[0]);
    reads.reset(to[1]);
    const timeval patience{test::kPatience.count(), 0};
    setsockopt(reads.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  // The next message the browser is sent, without its NUL; "EOF" at the
  // end, "timeout" when nothing comes.
  std::string next() {
    std::string text;
    char c;
    ssize_t n;
    while ((n = ::read(reads.get(), &c, 1)) == 1) {
      if (c == '\0') return text;
      text.push_back(c);
    }
    return n == 0 ? "EOF" : "timeout";
  }
  void send(const json& message) {
    const std::string wire = message.dump() + '\0';
    ASSERT_EQ(::send(writes.get(), wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
  }
};

// The same session over the pipe: the routing above the connection is the
// one the WebSocket uses.
TEST(OpenBrowserSessionTest, OverThePipe) {
  test::LogCapture log;
  PipeBrowser browser;
  ASSERT_TRUE(browser.reads && browser.writes);
  std::thread answering([&browser] {
    const std::string text = browser.next();
    json command = json::parse(text, nullptr, false);
    if (!command.is_object()) return;
    browser.send({{"method", "Target.targetCreated"},
                  {"params", {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}}}}}});
    browser.send({{"id", command["id"]}, {"result", {{"method", command["method"]}}}});
  });
  const core::Scope page_scope = core::Scope::background().child();
  core::Result<std::shared_ptr<BrowserSession>> opened = open_browser_session(
      page_scope, std::move(browser.ours_from_browser), std::move(browser.ours_to_browser));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::shared_ptr<BrowserSession> session = *opened;

  test::Recorder<std::string> seen;
  session->add_listener(page_scope, test::recording_listener(seen));
  core::Result<json> result = session->execute_command(page_scope, "Target.getTargets");
  answering.join();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, json({{"method", "Target.getTargets"}}));
  EXPECT_EQ(seen.values(), (std::vector<std::string>{"Target.targetCreated", "reply 1"}));

  // The browser closing its descriptor 4 ends the stream: the signal rises.
  browser.writes.reset();
  EXPECT_TRUE(wait_raised(*session->lost_connection()));
  EXPECT_FALSE(page_scope.ended());
  EXPECT_TRUE(log.lines().empty());
}

TEST(OpenBrowserSessionTest, EndingThePageScopeEndsThePipe) {
  PipeBrowser browser;
  ASSERT_TRUE(browser.reads && browser.writes);
  const core::Scope page_scope = core::Scope::background().child();
  core::Result<std::shared_ptr<BrowserSession>> opened = open_browser_session(
      page_scope, std::move(browser.ours_from_browser), std::move(browser.ours_to_browser));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  page_scope.end();
  // The browser sees the end of its descriptor 3 (its cue to exit).
  EXPECT_EQ(browser.next(), "EOF");
  EXPECT_TRUE(wait_raised(*(*opened)->lost_connection()));
}

}  // namespace
}  // namespace browser::routing
