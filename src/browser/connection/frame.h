#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace browser::connection {

// WebSocket frame opcodes. 3-7 and 11-15 are reserved and never valid.
namespace opcode {
inline constexpr std::uint8_t kContinuation = 0;
inline constexpr std::uint8_t kText = 1;
inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;
}  // namespace opcode

using MaskKey = std::array<std::uint8_t, 4>;

// The fixed part of a frame, everything before the payload.
struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, as 0..7
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payload_length = 0;
  MaskKey mask_key{};  // meaningful only when masked
};

// A client frame: FIN set, the given opcode, masked with `key`, the payload
// length in its shortest form (7 bits up to 125, 16 bits up to 65535, else 64
// bits). Clients must mask so that intermediaries cannot be tricked into
// treating attacker-chosen payload bytes as a request of their own.
std::string encode_frame(std::uint8_t op, std::string_view payload, const MaskKey& key);

// A fresh masking key from the kernel's random source.
core::Result<MaskKey> random_mask_key();

// How many header bytes follow the first two (extended length and masking
// key), from those first two bytes.
std::size_t header_rest_length(std::uint8_t byte0, std::uint8_t byte1);

// Decodes a complete header: `bytes` holds exactly the 2 + header_rest_length
// bytes. Checks nothing beyond the shape; see check_frame_header.
FrameHeader parse_frame_header(std::string_view bytes);

// The framing rules for a frame sent by the server: RSV bits zero, no
// reserved opcode, control frames final and at most 125 bytes, no masking,
// no 64-bit length with the top bit set, continuation frames only inside a
// fragmented message and no new data frame inside one.
// `message_open` tells whether a fragmented message is being read.
core::Status check_frame_header(const FrameHeader& header, bool message_open);

// The largest message accepted from the browser. DevTools messages of this
// program are a few kilobytes; the cap only keeps a broken or hostile peer
// from making the reader allocate without bound (a message is copied a few
// times on its way up, so it must stay well below the memory of a small
// home server).
inline constexpr std::uint64_t kMaxMessageSize = std::uint64_t{64} << 20;

// Whether a data frame of `frame_length` payload bytes may be added to a
// message that has `so_far` bytes already (0 for its first frame) without
// exceeding `max_size` bytes. Checked on the header, before any payload is
// read. Error: "websocket: message too large (N bytes, at most M)".
core::Status check_message_size(std::uint64_t so_far, std::uint64_t frame_length,
                                std::uint64_t max_size);

// XORs `data` with the masking key, starting at key position `offset`.
// Masking and unmasking are the same operation.
void apply_mask(std::string& data, const MaskKey& key, std::size_t offset = 0);

}  // namespace browser::connection
