#include "browser/connection/pipe_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "browser/connection/memory_stream.h"

namespace browser::connection {
namespace {

using namespace std::chrono_literals;

core::Message command(std::int64_t id, std::string method) {
  core::Message m;
  m.id = id;
  m.method = std::move(method);
  return m;
}

// "end", "error: <text>", or the message's method.
std::string describe(const core::Result<std::optional<core::Message>>& m) {
  if (!m) return "error: " + m.error().text();
  if (!*m) return "end";
  return (*m)->method;
}

// A connection on two socketpairs, as the launch makes them, with the
// test as the browser: it writes what the browser writes on descriptor 4
// and reads what the browser reads on descriptor 3.
class PipePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    int from_browser[2];
    int to_browser[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from_browser), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_browser), 0);
    browser_out_.reset(from_browser[1]);
    browser_in_.reset(to_browser[1]);
    auto conn =
        open_pipe_connection(core::UniqueFd(from_browser[0]), core::UniqueFd(to_browser[0]));
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = std::move(*conn);
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(browser_out_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string read() { return describe(conn_->read_message()); }
  // What the browser has been sent so far (waits for at least `n` bytes).
  std::string received(std::size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(browser_in_.get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  core::UniqueFd browser_out_;  // the browser's descriptor 4
  core::UniqueFd browser_in_;   // the browser's descriptor 3
  std::unique_ptr<Connection> conn_;
};

TEST_F(PipePeer, ReadsSeveralMessagesFromOneWrite) {
  send(std::string(R"({"method":"A","params":{}})") + '\0' + R"({"method":"B"})" + '\0' +
       R"({"id":1,"result":{}})" + '\0');
  EXPECT_EQ(read(), "A");
  EXPECT_EQ(read(), "B");
  auto reply = conn_->read_message();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->id, 1);
  ASSERT_TRUE((*reply)->result.has_value());  // {} counts as present
}

TEST_F(PipePeer, ReadsAMessageSplitAcrossWrites) {
  auto pending = std::async(std::launch::async, [this] { return read(); });
  send(R"({"meth)");
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  send(R"(od":"Split")");
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  send(std::string("}") + '\0' + R"({"method":"Nex)");
  EXPECT_EQ(pending.get(), "Split");
  send(std::string(R"(t"})") + '\0');
  EXPECT_EQ(read(), "Next");
}

TEST_F(PipePeer, ReadsALongMessage) {
  const std::string value(3 * 64 * 1024 + 17, 'x');
  auto pending = std::async(std::launch::async, [this] { return conn_->read_message(); });
  send(R"({"method":"Long","params":{"v":")" + value + "\"}}" + '\0');
  auto message = pending.get();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->params->at("v"), value);
}

TEST_F(PipePeer, EndOfStreamBetweenMessagesIsTheEnd) {
  send(std::string(R"({"method":"A"})") + '\0');
  browser_out_.reset();
  EXPECT_EQ(read(), "A");
  EXPECT_EQ(read(), "end");
}

TEST_F(PipePeer, EndOfStreamInsideAMessageIsAnError) {
  send(R"({"method":"A")");
  browser_out_.reset();
  EXPECT_EQ(read(), "error: unexpected EOF");
}

TEST_F(PipePeer, InvalidJsonIsAnErrorAndTheNextMessageStillComes) {
  send(std::string("{\"method\":") + '\0' + R"({"method":"B"})" + '\0');
  auto bad = conn_->read_message();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::kJsonSyntax);
  EXPECT_EQ(read(), "B");
}

TEST_F(PipePeer, CloseWakesABlockedRead) {
  auto pending = std::async(std::launch::async, [this] { return read(); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(conn_->close_connection());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: read: use of closed network connection");
  // The browser sees the end of its descriptor 3.
  EXPECT_EQ(received(1), "");
  // A second close is harmless, a write fails.
  EXPECT_TRUE(conn_->close_connection());
  EXPECT_FALSE(conn_->write_message(command(1, "M")));
}

TEST_F(PipePeer, WritesTheJsonAndANul) {
  ASSERT_TRUE(conn_->write_message(command(7, "Target.getTargets")));
  ASSERT_TRUE(conn_->write_message(command(8, "Browser.getVersion")));
  const std::string first = "{\"id\":7,\"method\":\"Target.getTargets\"}\n";
  const std::string second = "{\"id\":8,\"method\":\"Browser.getVersion\"}\n";
  EXPECT_EQ(received(first.size() + second.size() + 2), first + '\0' + second + '\0');
}

TEST_F(PipePeer, WritingToAGoneBrowserFailsWithoutSigpipe) {
  browser_in_.reset();
  // SIGPIPE's default would end this test binary; the write must fail instead.
  core::Status written = conn_->write_message(command(1, "M"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "write: broken pipe");
}

// The cap, over an in-memory stream that hands out 3 bytes per read, so that
// the count of bytes taken in is visible.
TEST(PipeCap, AMessageOfExactlyTheCapIsRead) {
  const std::string message = R"({"method":"ABCDEFGH"})";  // 21 bytes
  auto stream = std::make_unique<MemoryStream>(message + '\0', 3);
  PipeConnection conn(std::move(stream), message.size());
  EXPECT_EQ(describe(conn.read_message()), "ABCDEFGH");
  EXPECT_EQ(describe(conn.read_message()), "end");
}

TEST(PipeCap, ALongerMessageIsAnErrorWithoutReadingPastTheCap) {
  const std::string message = R"({"method":"ABCDEFGHI"})";  // 22 bytes
  const std::string input = message + '\0' + std::string(1000, 'y');
  auto stream = std::make_unique<MemoryStream>(input, 3);
  MemoryStream* raw = stream.get();
  PipeConnection conn(std::move(stream), 21);
  auto read = conn.read_message();
  EXPECT_EQ(describe(read), "error: pipe: message longer than 21 bytes");
  if (!read) {
    EXPECT_EQ(read.error().kind(), core::ErrorKind::kMessageTooLarge);
  }
  // At most the cap and one byte were taken in (whole reads of 3).
  EXPECT_LE(input.size() - raw->unread(), 21u + 1u + 2u);
}

TEST(PipeCap, ALongerMessageInOneReadIsAnError) {
  const std::string message = R"({"method":"ABCDEFGHI"})";  // 22 bytes
  auto stream = std::make_unique<MemoryStream>(message + '\0', 4096);
  PipeConnection conn(std::move(stream), 21);
  EXPECT_EQ(describe(conn.read_message()), "error: pipe: message longer than 21 bytes");
}

// A message of megabytes grows the buffer; once it is handed out the room
// goes back, also when the next message has begun in the same read.
TEST(PipeCap, ALongMessageDoesNotLeaveTheBufferLarge) {
  const std::string value(8 << 20, 'x');
  const std::string input = R"({"method":"Long","params":{"v":")" + value + "\"}}" + '\0' +
                            R"({"method":"After"})" + '\0' + R"({"method":"Last"})" + '\0';
  auto stream = std::make_unique<MemoryStream>(input, 64 * 1024);
  PipeConnection conn(std::move(stream));
  auto message = conn.read_message();
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->params->at("v").get<std::string>().size(), value.size());
  EXPECT_LE(conn.buffer_capacity(), std::size_t{256 * 1024});
  EXPECT_EQ(describe(conn.read_message()), "After");
  EXPECT_EQ(describe(conn.read_message()), "Last");
  EXPECT_EQ(describe(conn.read_message()), "end");
}

TEST(PipeCap, ShortMessagesBehindEachOtherAreNotCountedTogether) {
  std::string input;
  for (int i = 0; i < 10; ++i)
    input += std::string(R"({"method":"M)") + char('0' + i) + "\"}" + '\0';
  auto stream = std::make_unique<MemoryStream>(input, 7);
  PipeConnection conn(std::move(stream), 16);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(describe(conn.read_message()), std::string("M") + char('0' + i));
  }
  EXPECT_EQ(describe(conn.read_message()), "end");
}

}  // namespace
}  // namespace browser::connection
