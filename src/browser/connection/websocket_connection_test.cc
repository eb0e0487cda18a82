#include "browser/connection/websocket_connection.h"

#include <gtest/gtest.h>

#include "browser/connection/memory_stream.h"
#include "tests/support/ws_peer.h"

namespace browser::connection {
namespace {

using test_support::WsPeer;
using Shape = WsPeer::FrameShape;

std::string text(std::string_view payload) { return WsPeer::frame_bytes(payload, Shape{}); }

// A connection over fixed server bytes, read in small pieces so that every
// read path meets short reads.
class ConnectionOverMemory : public ::testing::Test {
 protected:
  void serve(std::string bytes, std::string pending = {},
             std::uint64_t max_message_size = kMaxMessageSize) {
    auto stream = std::make_unique<MemoryStream>(std::move(bytes), 3);
    stream_ = stream.get();
    conn_ = std::make_unique<WebSocketConnection>(std::move(stream), std::move(pending),
                                                  max_message_size);
  }
  // "EOF", "error: <text>", "empty" or the message's method.
  std::string read() {
    auto m = conn_->read_message();
    if (!m) return "error: " + m.error().text();
    if (!*m) return "end";
    if ((*m)->method.empty() && (*m)->id == 0) return "empty";
    return (*m)->method;
  }

  MemoryStream* stream_ = nullptr;
  std::unique_ptr<WebSocketConnection> conn_;
};

TEST_F(ConnectionOverMemory, ReadsMessagesAndControlFrames) {
  serve(text(R"({"method":"A","params":{}})") +
        WsPeer::frame_bytes("hi", {.opcode = 9}) +  // ping
        WsPeer::frame_bytes(R"({"meth)", {.fin = false}) +
        WsPeer::frame_bytes("p", {.opcode = 9}) +   // ping between fragments: dropped
        WsPeer::frame_bytes(R"(od":"B)", {.opcode = 0, .fin = false}) +
        WsPeer::frame_bytes(R"("})", {.opcode = 0}) +
        WsPeer::frame_bytes("", {.opcode = 8}) +     // close
        text(R"({"method":"never read"})"));
  EXPECT_EQ(read(), "A");
  EXPECT_EQ(read(), "empty");
  EXPECT_EQ(read(), "B");
  EXPECT_EQ(read(), "end");
  EXPECT_EQ(stream_->written(), "");  // no pong, no close frame
}

// Callers tell these apart by kind: a stream that ended is no fault of the
// browser's, a frame or message it should never have sent is.
TEST_F(ConnectionOverMemory, RejectedFrames) {
  using core::ErrorKind;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // exact text, or null to only check the kind
    ErrorKind kind;
  };
  const Case cases[] = {
      {"binary", WsPeer::frame_bytes("{}", {.opcode = 2}), "invalid websocket message",
       ErrorKind::kBadMessage},
      {"pong", WsPeer::frame_bytes("", {.opcode = 10}), "invalid websocket message",
       ErrorKind::kBadMessage},
      {"masked", WsPeer::frame_bytes("{}", {.mask = true}), "websocket: masked frame from server",
       ErrorKind::kBadMessage},
      {"rsv1", WsPeer::frame_bytes("{}", {.rsv = 4}), "websocket: RSV bits set in frame",
       ErrorKind::kBadMessage},
      {"reserved opcode", WsPeer::frame_bytes("{}", {.opcode = 5}), "websocket: reserved opcode 5",
       ErrorKind::kBadMessage},
      {"stray continuation", WsPeer::frame_bytes("{}", {.opcode = 0}),
       "websocket: continuation frame without a fragmented message", ErrorKind::kBadMessage},
      {"masked continuation",
       WsPeer::frame_bytes("{", {.fin = false}) + WsPeer::frame_bytes("}", {.opcode = 0, .mask = true}),
       "websocket: masked frame from server", ErrorKind::kBadMessage},
      {"long ping", WsPeer::frame_bytes(std::string(126, 'p'), {.opcode = 9}),
       "websocket: control frame longer than 125 bytes", ErrorKind::kBadMessage},
      {"not JSON", text("{"), nullptr, ErrorKind::kJsonSyntax},
      {"JSON but no message", text("[1]"), "cannot decode array into a DevTools message",
       ErrorKind::kBadMessage},
      {"end of stream", "", "EOF", ErrorKind::kEndOfStream},
      {"end inside a header", std::string("\x81\x7e\x01", 3), "unexpected EOF",
       ErrorKind::kEndOfStream},
      {"end inside a payload", text("{}").substr(0, 3), "unexpected EOF", ErrorKind::kEndOfStream},
      {"end inside a fragmented message", WsPeer::frame_bytes("{", {.fin = false}),
       "unexpected EOF", ErrorKind::kEndOfStream},
      {"header over the cap", std::string("\x81\x7f\x00\x00\x00\x00\x04\x00\x00\x01", 10),
       "websocket: message too large (67108865 bytes, at most 67108864)",
       ErrorKind::kMessageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.bytes);
    auto m = conn_->read_message();
    ASSERT_FALSE(m);
    if (c.error != nullptr) {
      EXPECT_EQ(m.error().text(), c.error);
    }
    EXPECT_EQ(m.error().kind(), c.kind);
  }
}

// The cap holds for the whole message, fragments added up, and is checked
// on the header: a frame over it is refused before its payload arrives.
TEST_F(ConnectionOverMemory, MessagesOverTheSizeCapAreReadErrors) {
  const std::string exact = R"({"method":"abc"})";  // 16 bytes, the cap below
  const std::string over = R"({"method":"abcd"})";
  struct Case {
    const char* name;
    std::string bytes;
    const char* result;
  };
  const Case cases[] = {
      {"single frame at the cap", text(exact), "abc"},
      {"fragments at the cap, a ping between",
       WsPeer::frame_bytes(exact.substr(0, 10), {.fin = false}) +
           WsPeer::frame_bytes("ping", {.opcode = 9}) +
           WsPeer::frame_bytes(exact.substr(10), {.opcode = 0}),
       "abc"},
      {"single frame one over", text(over),
       "error: websocket: message too large (17 bytes, at most 16)"},
      {"fragments adding up to one over",
       WsPeer::frame_bytes(over.substr(0, 10), {.fin = false}) +
           WsPeer::frame_bytes(over.substr(10, 4), {.opcode = 0, .fin = false}) +
           WsPeer::frame_bytes(over.substr(14), {.opcode = 0}),
       "error: websocket: message too large (17 bytes, at most 16)"},
      // Only the header is there: the refusal comes before any payload read.
      {"header announcing 1 TiB", std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10),
       "error: websocket: message too large (1099511627776 bytes, at most 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.bytes, {}, exact.size());
    EXPECT_EQ(read(), c.result);
  }
  // The default cap, 64 MiB: a header announcing exactly that much goes on
  // to the payload (which the stream does not have), one byte more does not.
  serve(std::string("\x81\x7f\x00\x00\x00\x00\x04\x00\x00\x00", 10));
  EXPECT_EQ(read(), "error: unexpected EOF");
  serve(std::string("\x81\x7f\x00\x00\x00\x00\x04\x00\x00\x01", 10));
  EXPECT_EQ(read(), "error: websocket: message too large (67108865 bytes, at most 67108864)");
}

TEST_F(ConnectionOverMemory, PassesOnStreamErrors) {
  serve("");
  stream_->set_read_error("read: connection reset by peer");
  EXPECT_EQ(read(), "error: read: connection reset by peer");
  stream_->set_write_error("write: broken pipe");
  auto written = conn_->write_message(core::Message{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "write: broken pipe");
}

TEST_F(ConnectionOverMemory, ReadsLongFramesInBothLengthForms) {
  for (std::size_t size : {200u, 70000u}) {
    SCOPED_TRACE(size);
    const std::string method(size, 'm');
    const std::string payload = R"({"method":")" + method + R"("})";
    serve(text(payload));
    auto m = conn_->read_message();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((**m).method, method);
  }
}

TEST_F(ConnectionOverMemory, ReadsHandshakeLeftoversFirst) {
  const std::string both = text(R"({"method":"first"})") + text(R"({"method":"second"})");
  // The first frame and half the header of the second came with the
  // handshake response; the rest is still on the stream.
  const std::size_t split = text(R"({"method":"first"})").size() + 1;
  serve(both.substr(split), both.substr(0, split));
  EXPECT_EQ(read(), "first");
  EXPECT_EQ(read(), "second");
  EXPECT_EQ(read(), "error: EOF");
}

// Short frames are read through a buffer and long payloads straight into
// the message; whatever way the stream cuts the bytes, around the size where
// one turns into the other, every message comes out whole and in order.
TEST(ConnectionReadAhead, MessagesSurviveEveryCutOfTheStream) {
  std::vector<std::string> methods;
  std::string wire;
  for (std::size_t size : {1u, 100u, 16'340u, 16'380u, 16'384u, 16'400u, 70'000u, 5u}) {
    methods.push_back(std::string(size, static_cast<char>('a' + methods.size())));
    wire += text(R"({"method":")" + methods.back() + R"("})");
  }
  for (std::size_t chunk : {1u, 7u, 16'383u, 16'384u, 16'385u, 1u << 20}) {
    SCOPED_TRACE(chunk);
    WebSocketConnection conn(std::make_unique<MemoryStream>(wire, chunk));
    for (const std::string& method : methods) {
      auto m = conn.read_message();
      ASSERT_TRUE(m && *m) << (m ? "end" : m.error().text());
      EXPECT_EQ((**m).method, method);
    }
    auto end = conn.read_message();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "EOF");
  }
}

TEST_F(ConnectionOverMemory, WritesOneMaskedTextFramePerMessage) {
  serve("");
  for (std::size_t size : {0u, 200u, 70000u}) {
    SCOPED_TRACE(size);
    core::Message m;
    m.id = 1;
    m.method = std::string(size, 'x');
    ASSERT_TRUE(conn_->write_message(m));
  }
  core::Message last;
  last.id = 2;
  last.method = "M";
  ASSERT_TRUE(conn_->write_message(last));

  std::string wire = stream_->written();
  std::vector<std::string> payloads;
  std::vector<MaskKey> keys;
  while (!wire.empty()) {
    ASSERT_GE(wire.size(), 2u);
    const std::size_t header_size = 2 + header_rest_length(static_cast<std::uint8_t>(wire[0]),
                                                           static_cast<std::uint8_t>(wire[1]));
    FrameHeader h = parse_frame_header(wire.substr(0, header_size));
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, opcode::kText);
    EXPECT_EQ(h.rsv, 0);
    ASSERT_TRUE(h.masked);
    const std::size_t form = static_cast<std::uint8_t>(wire[1]) & 0x7F;
    EXPECT_EQ(form, h.payload_length <= 125 ? h.payload_length : h.payload_length <= 65535 ? 126 : 127);
    std::string payload = wire.substr(header_size, h.payload_length);
    apply_mask(payload, h.mask_key);
    payloads.push_back(payload);
    keys.push_back(h.mask_key);
    wire.erase(0, header_size + h.payload_length);
  }
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0], "{\"id\":1}\n");
  EXPECT_EQ(payloads[1].size(), 221u);  // {"id":1,"method":"x..."}\n
  EXPECT_EQ(payloads[3], "{\"id\":2,\"method\":\"M\"}\n");
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
}

TEST_F(ConnectionOverMemory, CloseShutsTheStreamDown) {
  serve(text("{}"));
  ASSERT_TRUE(conn_->close_connection());
  EXPECT_TRUE(stream_->was_shut_down());
  EXPECT_EQ(read(), "error: read: use of closed network connection");
  EXPECT_TRUE(conn_->close_connection());  // harmless again
}

}  // namespace
}  // namespace browser::connection
