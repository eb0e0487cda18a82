/*
 * Drives dial_devtools and the connection it returns over loopback sockets, with a scripted peer
 * playing the browser's end. The dial runs on its own thread while the test thread accepts, reads
 * the request and answers; a test asks the future for its result only after the peer has done its
 * part, because get() blocks until the dial has an outcome. Besides the normal exchange, the tests
 * pin the exact error texts for refused connections, bad handshakes, closed connections and scopes
 * that end before or during the dial.
 */
#include "browser/connection/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "browser/connection/handshake.h"
#include "tests/support/ws_peer.h"

namespace browser::connection {
namespace {

using test_support::WsPeer;
using namespace std::chrono_literals;

// A dial to a scripted peer, running on its own thread because it blocks
// until the peer has answered.
class DialTest : public ::testing::Test {
 protected:
  // Captures scope and endpoint by value, since the thread may still run when the arguments are
  // gone. std::launch::async matters: a deferred dial would start only in get(), and the peer's
  // accept before it would wait for a client that never comes. The future's destructor waits for
  // the dial to finish.
  std::future<core::Result<std::unique_ptr<Connection>>> dial(core::Scope scope,
                                                              std::string endpoint) {
    return std::async(std::launch::async, [scope, endpoint] { return dial_devtools(scope, endpoint); });
  }
  std::future<core::Result<std::unique_ptr<Connection>>> dial() {
    return dial(scope_, peer_.endpoint());
  }
  // Answers the handshake before get(), as the dial cannot finish without the answer. ASSERT
  // macros need a void function, so this uses EXPECT and returns null on failure; callers must
  // assert the pointer before using it.
  std::unique_ptr<Connection> dial_and_answer() {
    auto dialed = dial();
    EXPECT_TRUE(peer_.handshake());
    auto conn = dialed.get();
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? std::move(*conn) : nullptr;
  }

  // A child of the background scope, so that a test can end it or derive a deadline from it.
  core::Scope scope_ = core::Scope::background().child();
  WsPeer peer_;
};

TEST_F(DialTest, SendsExactlyTheHandshakeRequest) {
  auto dialed = dial(scope_, peer_.endpoint("/devtools/browser/x?a=b#frag"));
  ASSERT_TRUE(peer_.accept());
  auto request = peer_.read_request();
  ASSERT_TRUE(request);
  // The query stays in the request line and the fragment is dropped. The key is the one part not
  // fixed in advance, so it is taken from the peer that read the request.
  EXPECT_EQ(*request, "GET /devtools/browser/x?a=b HTTP/1.1\r\n"
                      "Host: 127.0.0.1:" + std::to_string(peer_.port()) + "\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: " + peer_.client_key() + "\r\n\r\n");
  // Closing without an answer makes the dial fail, which lets get() return.
  peer_.close();
  EXPECT_FALSE(dialed.get());
}

TEST_F(DialTest, ExchangesMessagesBothWays) {
  auto conn = dial_and_answer();
  ASSERT_TRUE(conn);
  core::Message command;
  command.id = 1;
  command.method = "Target.getTargets";
  ASSERT_TRUE(conn->write_message(command));
  auto frame = peer_.read_frame();
  ASSERT_TRUE(frame);
  // RFC 6455 requires a client to mask its frames; the payload seen here is already unmasked.
  EXPECT_TRUE(frame->masked);
  EXPECT_EQ(frame->payload, "{\"id\":1,\"method\":\"Target.getTargets\"}\n");

  ASSERT_TRUE(peer_.send_text(R"({"id":1,"result":{"targetInfos":[]}})"));
  auto reply = conn->read_message();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((**reply).id, 1);
  EXPECT_EQ((**reply).result, (nlohmann::json{{"targetInfos", nlohmann::json::array()}}));
}

TEST_F(DialTest, KeepsBytesThatCameWithTheHandshakeResponse) {
  auto dialed = dial();
  ASSERT_TRUE(peer_.accept());
  ASSERT_TRUE(peer_.read_request());
  // Head and two frames in one write: they arrive in one read.
  ASSERT_TRUE(peer_.send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             WsPeer::accept_key_for(peer_.client_key()) + "\r\n\r\n" +
                             WsPeer::frame_bytes(R"({"method":"one"})", {}) +
                             WsPeer::frame_bytes(R"({"method":"two"})", {})));
  auto conn = dialed.get();
  ASSERT_TRUE(conn) << conn.error().text();
  // Nothing more is sent, so both messages must come out of the bytes the handshake read past the
  // response head. Had the dial dropped them, read_message would find nothing to return.
  for (const char* method : {"one", "two"}) {
    auto m = (*conn)->read_message();
    ASSERT_TRUE(m && *m) << (m ? "end" : m.error().text());
    EXPECT_EQ((**m).method, method);
  }
}

TEST_F(DialTest, HandshakeFailuresOverTheSocket) {
  struct Case {
    const char* name;
    std::string response;  // "{accept}" is replaced by the right answer
    const char* error;
  };
  // Each response is wrong in one respect: the keep-alive case carries the right accept value, so
  // only its Connection header can be the cause of the error.
  const Case cases[] = {
      {"forbidden (what an Origin header would get)",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "unexpected HTTP response status: 403"},
      {"keep-alive and Upgrade",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       "handshake error: bad \"Connection\" header"},
      {"wrong accept",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: x\r\n\r\n",
       "handshake error: bad \"Sec-WebSocket-Accept\" header"},
      {"malformed", "HTTP/1.1 101 x\r\nnonsense\r\n\r\n", "malformed HTTP response"},
      {"closed early", "HTTP/1.1 101 x\r\nUpg", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case, because the previous connection was closed.
    WsPeer peer;
    auto dialed = dial(scope_, peer.endpoint());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.read_request());
    std::string response = c.response;
    // The right accept value depends on the key in this very request, so it can be filled in only
    // after read_request. 8 is the length of "{accept}".
    if (auto at = response.find("{accept}"); at != std::string::npos) {
      response.replace(at, 8, WsPeer::accept_key_for(peer.client_key()));
    }
    ASSERT_TRUE(peer.send_raw(response));
    // For the "closed early" case the close is what turns the half-sent header into "unexpected
    // EOF".
    peer.close();
    auto conn = dialed.get();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.error);
  }
}

TEST_F(DialTest, CloseWakesABlockedRead) {
  auto conn = dial_and_answer();
  ASSERT_TRUE(conn);
  auto reading = std::async(std::launch::async, [&] { return conn->read_message(); });
  // The read is blocked (or about to be): nothing was sent.
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
  // Called while another thread may be inside read_message, which the Connection contract allows.
  // The error is the same whether the read was already blocked or starts after the close, so the
  // test needs no sleep to get the timing right.
  ASSERT_TRUE(conn->close_connection());
  auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "read: use of closed network connection");
  EXPECT_TRUE(peer_.wait_client_closed());  // no close frame, just the end
  auto write = conn->write_message(core::Message{});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "write: use of closed network connection");
}

// One reader and one writer use the connection at once, the most the contract permits. Ids must
// arrive as 1 to 200 in each direction, so a lost, mixed or reordered frame shows up as a
// mismatch.
TEST_F(DialTest, ReadsAndWritesAtTheSameTime) {
  auto conn = dial_and_answer();
  ASSERT_TRUE(conn);
  constexpr int kCount = 200;
  // Takes the frames off the socket while the writer runs, so that the writer cannot stall on a
  // full buffer.
  std::thread drain([&] {
    for (int i = 1; i <= kCount; ++i) {
      auto frame = peer_.read_frame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->payload, "{\"id\":" + std::to_string(i) + ",\"method\":\"X\"}\n");
    }
  });
  std::thread writer([&] {
    for (int i = 1; i <= kCount; ++i) {
      core::Message m;
      m.id = i;
      m.method = "X";
      ASSERT_TRUE(conn->write_message(m));
    }
  });
  std::thread sender([&] {
    for (int i = 1; i <= kCount; ++i) peer_.send_json({{"id", i}, {"result", {{"n", i}}}});
  });
  for (int i = 1; i <= kCount; ++i) {
    auto m = conn->read_message();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((**m).id, i);
  }
  // The threads hold references to conn and the peer, so they must be joined before the test
  // returns.
  writer.join();
  sender.join();
  drain.join();
}

TEST_F(DialTest, PeerGoingAwayEndsTheRead) {
  auto conn = dial_and_answer();
  ASSERT_TRUE(conn);
  // Opcode 8 is a close frame. It is an orderly end, so the read succeeds with an empty optional
  // instead of an error.
  ASSERT_TRUE(peer_.send_frame("", {.opcode = 8}));
  auto closed = conn->read_message();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

TEST(Dial, RefusedPort) {
  // A bound socket that does not listen: connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // The socket stays open until the dial is over, so that no other process can take the port and
  // start listening on it.
  auto conn = dial_devtools(core::Scope::background(), "ws://127.0.0.1:" + port + "/devtools");
  ::close(fd);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(Dial, BadEndpoints) {
  // In order: wrong scheme, no host, port out of range, user info, port not a number.
  // parse_endpoint refuses them all before a socket is opened.
  for (const char* endpoint : {"http://127.0.0.1:1/x", "ws://", "ws://127.0.0.1:99999/x",
                               "ws://user@127.0.0.1/", "ws://127.0.0.1:x/"}) {
    SCOPED_TRACE(endpoint);
    auto conn = dial_devtools(core::Scope::background(), endpoint);
    ASSERT_FALSE(conn);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(conn.error().text().rfind("bad endpoint ", 0), 0u) << conn.error().text();
  }
}

TEST_F(DialTest, DeadlinePassingDuringTheHandshake) {
  // The peer accepts but never answers; the 10 s of the real caller are
  // shortened here.
  auto scope = scope_.child_with_deadline(std::chrono::steady_clock::now() + 200ms);
  auto dialed = dial(scope, peer_.endpoint());
  ASSERT_TRUE(peer_.accept());
  auto conn = dialed.get();
  ASSERT_FALSE(conn);
  // The deadline shuts the socket down, so the handshake itself fails with a socket error;
  // dial_devtools looks at the scope first and reports its reason instead.
  EXPECT_EQ(conn.error().text(), "context deadline exceeded");
  EXPECT_EQ(conn.error().kind(), core::ErrorKind::kDeadlineExceeded);
  EXPECT_TRUE(peer_.wait_client_closed());
}

TEST_F(DialTest, EndedScopeAbandonsTheHandshake) {
  auto dialed = dial();
  ASSERT_TRUE(peer_.accept());
  // Having the request proves that the dial is past connecting and into the handshake. A scope
  // that ends earlier gives the "dial tcp" prefix seen in ScopeAlreadyEnded.
  ASSERT_TRUE(peer_.read_request());
  scope_.end();
  auto conn = dialed.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "context canceled");
}

// The peer never accepts: the failure comes from the connect step, which puts the address before
// the scope's reason but keeps its kind.
TEST(Dial, ScopeAlreadyEnded) {
  WsPeer peer;
  auto scope = core::Scope::background().child();
  scope.end();
  auto conn = dial_devtools(scope, peer.endpoint());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.1:" + std::to_string(peer.port()) +
                                     ": context canceled");
  EXPECT_EQ(conn.error().kind(), core::ErrorKind::kCanceled);
}

}  // namespace
}  // namespace browser::connection
