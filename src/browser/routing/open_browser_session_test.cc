#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace browser::routing
