/*
 * Checks the frame codec and the two header-level checks without any stream. The first test makes
 * a round trip: encode_frame builds a frame, header_rest_length tells how much of it is header,
 * parse_frame_header decodes that part, and apply_mask restores the payload. Later tests feed
 * hand-written bytes or FrameHeader values to the parser, the framing rules and the size cap.
 * Table rows carry the exact error text, so rewording an error in the code means changing the row
 * too.
 */
#include "browser/connection/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace browser::connection {
namespace {

TEST(FrameEncoder, UsesShortestLengthFormAndMasksPayload) {
  // The header is 2 bytes, plus 0, 2 or 8 for an extended length, plus the 4-byte key: 6, 8 or 14.
  // Rows sit on both sides of each switch, 125/126 and 65535/65536.
  struct Case {
    std::size_t length;
    std::size_t header_length;
    std::uint8_t length_code;
  };
  const Case cases[] = {{0, 6, 0},       {125, 6, 125},      {126, 8, 126},   {200, 8, 126},
                        {65535, 8, 126}, {65536, 14, 127}, {70000, 14, 127}};
  // The zero byte leaves every fourth payload byte unchanged, but the first byte is XORed with
  // 0xA1, so a non-empty masked body still differs from its payload.
  const MaskKey key = {0xA1, 0x00, 0xFF, 0x3C};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    const std::string frame = encode_frame(opcode::kText, payload, key);
    ASSERT_EQ(frame.size(), c.header_length + c.length);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);  // FIN, RSV 0, text
    // The top bit is the mask flag and the low seven bits the length code; a 200-byte payload
    // gives 0x80 | 126 = 0xFE.
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), 0x80 | c.length_code);

    const std::size_t rest = header_rest_length(static_cast<std::uint8_t>(frame[0]),
                                                static_cast<std::uint8_t>(frame[1]));
    // Asserted, because the slices below rely on this split between header and body.
    ASSERT_EQ(2 + rest, c.header_length);
    const FrameHeader h = parse_frame_header(std::string_view(frame).substr(0, 2 + rest));
    EXPECT_TRUE(h.fin);
    EXPECT_TRUE(h.masked);
    EXPECT_EQ(h.payload_length, c.length);
    EXPECT_EQ(h.mask_key, key);

    std::string body = frame.substr(c.header_length);
    // An empty body equals its empty payload whether masked or not.
    if (c.length > 0) {
      EXPECT_NE(body, payload);
    }
    apply_mask(body, key);
    EXPECT_EQ(body, payload);
  }
}

TEST(FrameEncoder, RandomKeysDiffer) {
  auto a = random_mask_key();
  auto b = random_mask_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // 1 in 2^32 to fail by chance
}

TEST(FrameHeader, ParsesExtendedLengthsBigEndian) {
  // Built from single characters, since a string literal would end at the first zero byte in the
  // 64-bit case below. 0x01 is text without FIN, and 0x7E is code 126 without the mask bit, so the
  // length is 0x01 * 256 + 2 = 258.
  const std::string sixteen = {'\x01', '\x7E', '\x01', '\x02'};
  EXPECT_EQ(parse_frame_header(sixteen).payload_length, 0x0102u);
  EXPECT_FALSE(parse_frame_header(sixteen).fin);
  // Code 127 takes eight length bytes. The 1 lies above the low 32 bits, giving 2^32 + 5, so a
  // parser that kept only 32 bits would return 5.
  const std::string sixty_four = {'\x82', '\x7F', 0, 0, 0, 1, 0, 0, 0, 5};
  EXPECT_EQ(parse_frame_header(sixty_four).payload_length, 0x100000005u);
  EXPECT_EQ(parse_frame_header(sixty_four).opcode, opcode::kBinary);
}

TEST(FrameHeader, EnforcesFramingRules) {
  const auto header = [](std::uint8_t op, bool fin = true, std::uint64_t length = 0) {
    FrameHeader h;
    h.opcode = op;
    h.fin = fin;
    h.payload_length = length;
    return h;
  };
  FrameHeader rsv = header(opcode::kText);
  // One of the three bits is enough for a refusal.
  rsv.rsv = 4;
  FrameHeader masked = header(opcode::kText);
  masked.masked = true;
  struct Case {
    const char* name;
    FrameHeader h;
    bool message_open;
    const char* error;  // null: accepted
  };
  // Each refused row breaks a single rule, so the expected error does not depend on the order of
  // the checks. The 2^40-byte text passes because the size cap belongs to check_message_size.
  const Case cases[] = {
      {"text", header(opcode::kText), false, nullptr},
      {"first fragment", header(opcode::kText, false), false, nullptr},
      {"continuation", header(opcode::kContinuation), true, nullptr},
      {"ping between fragments", header(opcode::kPing), true, nullptr},
      {"control of 125 bytes", header(opcode::kClose, true, 125), false, nullptr},
      {"huge text", header(opcode::kText, true, 1ull << 40), false, nullptr},
      {"rsv", rsv, false, "websocket: RSV bits set in frame"},
      {"opcode 3", header(3), false, "websocket: reserved opcode 3"},
      {"opcode 7", header(7), false, "websocket: reserved opcode 7"},
      {"opcode 11", header(11), false, "websocket: reserved opcode 11"},
      {"opcode 15", header(15), false, "websocket: reserved opcode 15"},
      {"fragmented ping", header(opcode::kPing, false), false, "websocket: fragmented control frame"},
      {"long pong", header(opcode::kPong, true, 126), false,
       "websocket: control frame longer than 125 bytes"},
      {"masked", masked, false, "websocket: masked frame from server"},
      {"length top bit", header(opcode::kText, true, 1ull << 63), false,
       "websocket: frame length out of range"},
      {"stray continuation", header(opcode::kContinuation), false,
       "websocket: continuation frame without a fragmented message"},
      {"text inside fragments", header(opcode::kText), true,
       "websocket: data frame inside a fragmented message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_frame_header(c.h, c.message_open);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      // error() is read next, so an unexpected success must end the test here.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

TEST(MessageSize, AcceptsUpToTheCapAndNamesTheSizeBeyondIt) {
  struct Case {
    const char* name;
    std::uint64_t so_far;
    std::uint64_t frame_length;
    const char* error;  // null: accepted
  };
  // With a cap of 100, 60 + 40 fits and 60 + 41 is reported as 101. In the last row 100 + (2^64 -
  // 1) would wrap to 99 and seem to fit; the expected error names the largest 64-bit value instead
  // of the wrapped sum.
  const Case cases[] = {
      {"empty", 0, 0, nullptr},
      {"single frame at the cap", 0, 100, nullptr},
      {"single frame one over", 0, 101, "websocket: message too large (101 bytes, at most 100)"},
      {"fragments reaching the cap", 60, 40, nullptr},
      {"fragments one over", 60, 41, "websocket: message too large (101 bytes, at most 100)"},
      {"empty fragment at the cap", 100, 0, nullptr},
      {"largest 64-bit length", 0, std::uint64_t{1} << 62,
       "websocket: message too large (4611686018427387904 bytes, at most 100)"},
      {"sum beyond 64 bits", 100, ~std::uint64_t{0},
       "websocket: message too large (18446744073709551615 bytes, at most 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_message_size(c.so_far, c.frame_length, 100);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  EXPECT_EQ(kMaxMessageSize, 64u * 1024 * 1024);
}

}  // namespace
}  // namespace browser::connection
