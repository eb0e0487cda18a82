/*
 * Tests the opening handshake in two layers. The helpers that make the key, build the request,
 * find the end of the head and check the response are called directly with fixed strings. The
 * failure paths of perform_handshake then run over a MemoryStream that plays the server's side.
 * Because perform_handshake draws a new random key on each call, only check_handshake_response,
 * which is given its key, can be shown accepting a canned answer here.
 */
#include "browser/connection/handshake.h"

#include <gtest/gtest.h>

#include "browser/connection/memory_stream.h"

namespace browser::connection {
namespace {

// The example key and answer from RFC 6455.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Base64 of a 20-byte SHA-1 digest: 4 * ((20 + 2) / 3) = 28 characters, one of them padding.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Handshake, AcceptKeyMatchesTheRfcExample) { EXPECT_EQ(accept_key_for(kKey), kAccept); }

TEST(Handshake, KeyIsSixteenRandomBytesInBase64) {
  auto a = make_handshake_key();
  auto b = make_handshake_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  // Sixteen bytes are five groups of three and one byte over; that last byte takes two characters
  // and two padding signs.
  EXPECT_EQ(a->substr(22), "==");
  EXPECT_NE(*a, *b);
}

TEST(Handshake, RequestHasExactlyTheFiveHeaders) {
  // Compared as a whole, so header order, CRLF line ends, the port in Host and the closing empty
  // line are all fixed.
  EXPECT_EQ(build_handshake_request("127.0.0.1:9222", "/devtools/browser/abc?x=1", kKey),
            "GET /devtools/browser/abc?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:9222\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "\r\n");
}

TEST(Handshake, FindsTheEndOfTheHead) {
  // Both lines are complete, but the empty line that closes the head has not come yet.
  EXPECT_EQ(find_head_end("HTTP/1.1 101 OK\r\nA: b\r\n"), std::string_view::npos);
  // 17 bytes of status line, 6 of header and 2 of empty line, so the index points at "rest". With
  // bare line feeds below, it is 16 + 5 + 1 = 22.
  EXPECT_EQ(find_head_end("HTTP/1.1 101 OK\r\nA: b\r\n\r\nrest"), 25u);
  EXPECT_EQ(find_head_end("HTTP/1.1 101 OK\nA: b\n\nrest"), 22u);
  // An empty first line stands where the status line belongs and does not end the head.
  EXPECT_EQ(find_head_end("\r\n"), std::string_view::npos);
}

TEST(Handshake, ChecksTheResponse) {
  const std::string accept = "Sec-WebSocket-Accept: " + std::string(kAccept) + "\r\n";
  // Valid on its own, so a row that adds this to a bad status line or one extra header fails for
  // that reason alone.
  const std::string good_headers = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept;
  struct Case {
    const char* name;
    std::string head;
    const char* error;  // null: accepted
  };
  // The status line is judged before the headers, which is why the bare 403 reports its status and
  // not a missing Upgrade. Header names and the Upgrade and Connection values ignore case and
  // outer blanks, while the accept value must match exactly. "X-Odd: a:b" passes because a line is
  // split at its first colon. The wrong accept value is the key itself sent back unhashed.
  const Case cases[] = {
      {"the browser's answer",
       "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n" +
           accept + "\r\n",
       nullptr},
      {"bare line feeds, odd case and blanks",
       "HTTP/1.1 101\nupgrade:websocket\nCONNECTION:  upgrade \nsec-websocket-accept: " +
           std::string(kAccept) + "\n\n",
       nullptr},
      {"later 1.x version", "HTTP/1.2 101 Switching Protocols\r\n" + good_headers + "\r\n", nullptr},
      {"other headers ignored",
       "HTTP/1.1 101 x\r\nServer: y\r\n" + good_headers + "X-Odd: a:b\r\n\r\n", nullptr},
      {"empty extensions header",
       "HTTP/1.1 101 x\r\n" + good_headers + "Sec-WebSocket-Extensions: \r\n\r\n", nullptr},
      {"HTTP/1.0", "HTTP/1.0 101 x\r\n" + good_headers + "\r\n",
       "handshake error: bad HTTP protocol version"},
      {"HTTP/2.0", "HTTP/2.0 101 x\r\n" + good_headers + "\r\n",
       "handshake error: bad HTTP protocol version"},
      {"status 200", "HTTP/1.1 200 OK\r\n" + good_headers + "\r\n",
       "unexpected HTTP response status: 200"},
      {"status 403", "HTTP/1.1 403 Forbidden\r\n\r\n", "unexpected HTTP response status: 403"},
      {"upgrade missing", "HTTP/1.1 101 x\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "handshake error: bad \"Upgrade\" header"},
      {"upgrade wrong", "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept + "\r\n",
       "handshake error: bad \"Upgrade\" header"},
      {"connection missing", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\n" + accept + "\r\n",
       "handshake error: bad \"Connection\" header"},
      {"connection as a list",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept +
           "\r\n",
       "handshake error: bad \"Connection\" header"},
      {"accept missing", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "handshake error: bad \"Sec-WebSocket-Accept\" header"},
      {"accept wrong",
       "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "handshake error: bad \"Sec-WebSocket-Accept\" header"},
      {"protocol", "HTTP/1.1 101 x\r\n" + good_headers + "Sec-WebSocket-Protocol: chat\r\n\r\n",
       "unexpected protocol in \"Sec-WebSocket-Protocol\" header"},
      {"extension",
       "HTTP/1.1 101 x\r\n" + good_headers + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "unexpected extensions in \"Sec-WebSocket-Extensions\" header"},
      {"header line without colon", "HTTP/1.1 101 x\r\n" + good_headers + "Broken\r\n\r\n",
       "malformed HTTP response"},
      {"status line without status", "HTTP/1.1\r\n" + good_headers + "\r\n",
       "malformed HTTP response"},
      {"status not a number", "HTTP/1.1 1x1 x\r\n" + good_headers + "\r\n",
       "malformed HTTP response"},
      {"not HTTP", "SSH-2.0 101 x\r\n" + good_headers + "\r\n", "malformed HTTP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_handshake_response(c.head, kKey);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

// A fixed input cannot answer a random key, so the successful handshake
// (and the bytes behind it) is tested against the scripted peer.
TEST(PerformHandshake, FailsOnWrongStatusBeforeTheHeadIsComplete) {
  // The input has no empty line, so the head never completes. At 7 bytes a read, the fourth read
  // brings the line feed at byte 24, and the status is refused there.
  MemoryStream stream("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n", 7);
  auto leftover = perform_handshake(stream, "h:1", "/p");
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().text(), "unexpected HTTP response status: 403");
  // The request goes out before the answer is read. Only its start is compared, as the key further
  // on is random.
  EXPECT_EQ(stream.written().substr(0, 25), "GET /p HTTP/1.1\r\nHost: h:");
}

TEST(PerformHandshake, EarlyEndOfStream) {
  // With no line feed the status line is incomplete, so it is not judged and the early end itself
  // is the error.
  MemoryStream stream("HTTP/1.1 101 Switching");
  auto leftover = perform_handshake(stream, "h", "/");
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().text(), "unexpected EOF");
}

TEST(PerformHandshake, PassesOnReadErrors) {
  // With no input to hand out, the first read already returns the error, and its text must come
  // through unchanged.
  MemoryStream stream("");
  stream.set_read_error("read: connection reset by peer");
  auto leftover = perform_handshake(stream, "h", "/");
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().text(), "read: connection reset by peer");
}

}  // namespace
}  // namespace browser::connection
