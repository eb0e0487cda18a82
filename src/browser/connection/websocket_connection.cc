#include "browser/connection/websocket_connection.h"

#include <algorithm>
#include <cstring>

#include "browser/connection/message_codec.h"

namespace browser::connection {
namespace {

constexpr std::size_t kReadStep = 64 * 1024;
constexpr std::size_t kBufferedRead = 16 * 1024;

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<ByteStream> stream, std::string pending,
                                         std::uint64_t max_message_size)
    : stream_(std::move(stream)),
      pending_(std::move(pending)),
      max_message_size_(max_message_size) {}

core::Status WebSocketConnection::read_exact(std::size_t n, std::string& out,
                                             bool message_start) {
  const std::size_t at_entry = out.size();
  // The peer ends the stream: "EOF" where a message may begin (nothing of it
  // read yet), "unexpected EOF" inside one. Both are an end of stream.
  auto ended = [&out, at_entry, message_start] {
    const bool clean = message_start && out.size() == at_entry;
    return core::fail(core::Error(clean ? "EOF" : "unexpected EOF", core::ErrorKind::kEndOfStream));
  };
  while (n > 0) {
    if (pending_pos_ < pending_.size()) {
      const std::size_t take = std::min(n, pending_.size() - pending_pos_);
      out.append(pending_, pending_pos_, take);
      pending_pos_ += take;
      n -= take;
      continue;
    }
    pending_.clear();
    pending_pos_ = 0;
    if (n >= kBufferedRead) {
      // Large payloads go straight into `out`, without a copy.
      const std::size_t start = out.size();
      out.resize(start + n);
      std::size_t done = 0;
      while (done < n) {
        auto got = stream_->read_some(std::span<char>(out.data() + start + done, n - done));
        if (!got || *got == 0) {
          out.resize(start + done);
          if (!got) return core::fail(got.error());
          return ended();
        }
        done += *got;
      }
      return {};
    }
    // Headers and short messages come through a buffer: one read takes in
    // a frame's header with its payload, or several short frames, where
    // reading exactly what is needed costs a system call for each part.
    pending_.resize(kBufferedRead);
    auto got = stream_->read_some(std::span<char>(pending_.data(), pending_.size()));
    if (!got || *got == 0) {
      pending_.clear();
      if (!got) return core::fail(got.error());
      return ended();
    }
    pending_.resize(*got);
  }
  return {};
}

core::Status WebSocketConnection::read_payload(std::uint64_t length, std::string* out) {
  std::string scratch;
  while (length > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadStep));
    std::string& into = out != nullptr ? *out : scratch;
    if (auto read = read_exact(step, into); !read) return read;
    if (out == nullptr) scratch.clear();
    length -= step;
  }
  return {};
}

core::Result<FrameHeader> WebSocketConnection::read_header(bool message_open) {
  std::string bytes;
  // A stream that ends inside a fragmented message loses that message.
  if (auto read = read_exact(2, bytes, !message_open); !read) return core::fail(read.error());
  const std::size_t rest =
      header_rest_length(static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]));
  if (auto read = read_exact(rest, bytes); !read) return core::fail(read.error());
  FrameHeader header = parse_frame_header(bytes);
  if (auto valid = check_frame_header(header, message_open); !valid) {
    return core::fail(valid.error());
  }
  return header;
}

core::Result<std::optional<core::Message>> WebSocketConnection::read_message() {
  auto first = read_header(false);
  if (!first) return core::fail(first.error());

  switch (first->opcode) {
    case opcode::kText:
      break;
    case opcode::kPing:
      // Nobody waits for a pong from us; the browser does not send pings
      // on its own. Skip the payload and report an empty message.
      if (auto skipped = read_payload(first->payload_length, nullptr); !skipped) {
        return core::fail(skipped.error());
      }
      return std::optional<core::Message>(core::Message{});
    case opcode::kClose:
      // The browser is going away; no close frame is sent back.
      return std::optional<core::Message>();
    default:
      return core::fail(core::Error("invalid websocket message", core::ErrorKind::kBadMessage));
  }

  // The size is checked on each header, before its payload is read, so a
  // message over the cap never gets the memory for it.
  if (auto fits = check_message_size(0, first->payload_length, max_message_size_); !fits) {
    return core::fail(fits.error());
  }
  std::string text;
  if (auto read = read_payload(first->payload_length, &text); !read) return core::fail(read.error());
  bool fin = first->fin;
  while (!fin) {
    auto next = read_header(true);
    if (!next) return core::fail(next.error());
    if (next->opcode != opcode::kContinuation) {
      // A control frame between fragments: read and dropped.
      if (auto skipped = read_payload(next->payload_length, nullptr); !skipped) {
        return core::fail(skipped.error());
      }
      continue;
    }
    if (auto fits = check_message_size(text.size(), next->payload_length, max_message_size_);
        !fits) {
      return core::fail(fits.error());
    }
    if (auto read = read_payload(next->payload_length, &text); !read) {
      return core::fail(read.error());
    }
    fin = next->fin;
  }

  auto message = decode_message(text);
  if (!message) return core::fail(message.error());
  return std::optional<core::Message>(std::move(*message));
}

core::Status WebSocketConnection::write_message(const core::Message& message) {
  auto key = random_mask_key();
  if (!key) return core::fail(key.error());
  return stream_->write_all(encode_frame(opcode::kText, encode_message(message), *key));
}

core::Status WebSocketConnection::close_connection() {
  stream_->shutdown();
  return {};
}

}  // namespace browser::connection
