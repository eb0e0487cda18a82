#include "browser/connection/pipe_connection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "browser/connection/message_codec.h"

namespace browser::connection {
namespace {

// One read takes in up to this much: several short messages at once, and a
// long one in steps that never reserve memory before its bytes are there.
constexpr std::size_t kReadStep = 64 * 1024;
// The most the buffer keeps between messages; a longer one gives its room
// back once handed out.
constexpr std::size_t kKeptCapacity = 4 * kReadStep;

std::size_t cap_of(std::uint64_t max) {
  // One byte is kept free for the NUL behind a message of exactly the cap.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(max, std::numeric_limits<std::size_t>::max() - 1));
}

}  // namespace

PipeConnection::PipeConnection(std::unique_ptr<ByteStream> stream, std::uint64_t max_message_size)
    : stream_(std::move(stream)), max_message_size_(cap_of(max_message_size)) {}

core::Result<std::optional<core::Message>> PipeConnection::read_message() {
  while (true) {
    const char* begin = buffer_.data();
    const void* nul = std::memchr(begin + scanned_, '\0', buffer_.size() - scanned_);
    if (nul != nullptr) {
      const std::size_t end = static_cast<const char*>(nul) - begin;
      // Checked here as well: a full message and its NUL may arrive in the
      // same read that takes the buffer past the cap.
      if (end - start_ > max_message_size_) break;
      auto message = decode_message(std::string_view(buffer_).substr(start_, end - start_));
      start_ = scanned_ = end + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
      }
      if (buffer_.capacity() > kKeptCapacity) {
        // A long message grew the buffer (up to the cap); a connection that
        // lives for months must not hold that for good. What is left
        // behind the message is at most one read.
        buffer_ = buffer_.substr(start_);
        scanned_ -= start_;
        start_ = 0;
      }
      if (!message) return core::fail(message.error());
      return std::optional<core::Message>(std::move(*message));
    }
    scanned_ = buffer_.size();
    const std::size_t pending = buffer_.size() - start_;
    // No NUL among more than the cap's bytes: the message is too long,
    // whatever follows.
    if (pending > max_message_size_) break;

    if (start_ > 0) {
      // The messages before start_ have been handed out; the unfinished one
      // moves to the front, once, before it grows.
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // At most the cap and one byte for the NUL are ever held.
    const std::size_t room = std::min(kReadStep, max_message_size_ + 1 - pending);
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + room);
    auto got = stream_->read_some(std::span<char>(buffer_.data() + old_size, room));
    buffer_.resize(old_size + (got ? *got : 0));
    if (!got) return core::fail(got.error());
    if (*got == 0) {
      // The browser closed its end: between messages that is its normal
      // goodbye, inside one the message is lost.
      if (buffer_.empty()) return std::optional<core::Message>();
      return core::fail(core::Error("unexpected EOF", core::ErrorKind::kEndOfStream));
    }
  }
  return core::fail(core::Error(
      "pipe: message longer than " + std::to_string(max_message_size_) + " bytes",
      core::ErrorKind::kMessageTooLarge));
}

core::Status PipeConnection::write_message(const core::Message& message) {
  // The codec ends the text with a line feed (the WebSocket transport sends
  // it too); the browser's JSON parser takes it as trailing white space.
  std::string wire = encode_message(message);
  wire.push_back('\0');
  return stream_->write_all(wire);
}

core::Status PipeConnection::close_connection() {
  stream_->shutdown();
  return {};
}

}  // namespace browser::connection
