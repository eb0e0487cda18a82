/*
 * Encodes masked client frames and decodes and checks the headers of server frames, in the RFC
 * 6455 layout. Reading goes in steps: the first two bytes tell header_rest_length how much header
 * is still to come, parse_frame_header needs all of it, and the two checks then judge the result.
 * Nothing is remembered between calls, so the caller passes in whether a fragmented message is
 * open and how many bytes it has so far.
 */
#include "browser/connection/frame.h"

#include "browser/connection/random_bytes.h"

#include <limits>

namespace browser::connection {

std::string encode_frame(std::uint8_t op, std::string_view payload, const MaskKey& key) {
  std::string out;
  // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of key.
  out.reserve(payload.size() + 14);
  // 0x80 is the FIN bit: every message goes out as a single frame.
  out.push_back(static_cast<char>(0x80 | (op & 0x0F)));
  const std::uint64_t length = payload.size();
  // The shortest form that fits, high byte first: 125 is stored directly, 300 becomes 126, 0x01,
  // 0x2C, and 65536 needs 127 and eight bytes. The 0x80 added to each is the mask bit.
  if (length <= 125) {
    out.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  for (std::uint8_t b : key) out.push_back(static_cast<char>(b));
  const std::size_t payload_start = out.size();
  out.append(payload);
  // The key index counts from the start of the payload, not of the frame.
  for (std::size_t i = payload_start; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ key[(i - payload_start) % 4]);
  }
  return out;
}

core::Result<MaskKey> random_mask_key() {
  MaskKey key;
  if (!random_bytes(key)) return core::fail("websocket: no random bytes for the masking key");
  return key;
}

// Counts what follows the first two bytes: 0xFE means masked with a 16-bit length, so 4 + 2 = 6.
std::size_t header_rest_length(std::uint8_t /*byte0*/, std::uint8_t byte1) {
  std::size_t rest = (byte1 & 0x80) ? 4 : 0;
  switch (byte1 & 0x7F) {
    case 126: return rest + 2;
    case 127: return rest + 8;
    default: return rest;
  }
}

// `bytes` must hold the complete header, 2 + header_rest_length bytes; the indexes are not checked
// here.
FrameHeader parse_frame_header(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  FrameHeader h;
  h.fin = (byte(0) & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((byte(0) >> 4) & 0x07);
  h.opcode = byte(0) & 0x0F;
  h.masked = (byte(1) & 0x80) != 0;
  std::size_t pos = 2;
  const std::uint8_t short_length = byte(1) & 0x7F;
  if (short_length == 126) {
    h.payload_length = (std::uint64_t{byte(2)} << 8) | byte(3);
    pos = 4;
  } else if (short_length == 127) {
    for (std::size_t i = 2; i < 10; ++i) h.payload_length = (h.payload_length << 8) | byte(i);
    pos = 10;
  } else {
    h.payload_length = short_length;
  }
  if (h.masked) {
    for (std::size_t i = 0; i < 4; ++i) h.mask_key[i] = byte(pos + i);
  }
  return h;
}

namespace {

// A frame the browser should never have sent.
std::unexpected<core::Error> bad(std::string text) {
  return core::fail(core::Error(std::move(text), core::ErrorKind::kBadMessage));
}

}  // namespace

// Control frames may arrive between the fragments of a message, so the two checks on message_open
// leave them alone.
core::Status check_frame_header(const FrameHeader& header, bool message_open) {
  if (header.rsv != 0) return bad("websocket: RSV bits set in frame");
  const std::uint8_t op = header.opcode;
  if ((op >= 3 && op <= 7) || op >= 11) {
    return bad("websocket: reserved opcode " + std::to_string(op));
  }
  const bool control = op >= 8;
  if (control && !header.fin) return bad("websocket: fragmented control frame");
  if (control && header.payload_length > 125) {
    return bad("websocket: control frame longer than 125 bytes");
  }
  // The server never masks; a masked frame means the peer is not speaking
  // the server side of the protocol.
  if (header.masked) return bad("websocket: masked frame from server");
  // The protocol requires the top bit of a 64-bit length to be zero.
  if (header.payload_length >> 63) return bad("websocket: frame length out of range");
  if (op == opcode::kContinuation && !message_open) {
    return bad("websocket: continuation frame without a fragmented message");
  }
  if (message_open && (op == opcode::kText || op == opcode::kBinary)) {
    return bad("websocket: data frame inside a fragmented message");
  }
  return {};
}

core::Status check_message_size(std::uint64_t so_far, std::uint64_t frame_length,
                                std::uint64_t max_size) {
  // Subtracts instead of adding, because the sum could wrap; the first comparison keeps the
  // difference from going below zero. With a maximum of 100 and 60 so far, 40 more fit and 41 do
  // not.
  if (so_far <= max_size && frame_length <= max_size - so_far) return {};
  // The sum is only for the text; it saturates instead of wrapping.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t total = frame_length > kMost - so_far ? kMost : so_far + frame_length;
  return core::fail(core::Error("websocket: message too large (" + std::to_string(total) +
                                    " bytes, at most " + std::to_string(max_size) + ")",
                                core::ErrorKind::kMessageTooLarge));
}

// `offset` is where `data` starts within the payload, so a payload can be handled in pieces: at
// offset 5 the first byte uses key[1]. Applying the same mask twice restores the data.
void apply_mask(std::string& data, const MaskKey& key, std::size_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[(offset + i) % 4]);
  }
}

}  // namespace browser::connection
