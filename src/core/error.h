#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace core {

// What a caller may need to recognise about an error. Most errors are just
// their text; only these few kinds are ever tested for.
enum class ErrorKind {
  kOther,
  kCanceled,          // the scope was ended: "context canceled"
  kDeadlineExceeded,  // the scope's deadline passed: "context deadline exceeded"
  kProtocol,          // the browser rejected a command; code() and message() are set
  kJsonSyntax,        // a received message was not valid JSON
  kBadMessage,        // the peer broke the framing or sent a message that is not one
  kMessageTooLarge,   // a received message is longer than the cap
  kEndOfStream,       // the peer ended the stream: "EOF" where a message may begin,
                      // "unexpected EOF" inside one
};

// An error value. Its text is what finally reaches the user, so it is carried
// unchanged through every layer; wrapping only prepends a fixed context.
// Thread-compatible: a value, copy it freely.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  static Error canceled() { return Error("context canceled", ErrorKind::kCanceled); }
  static Error deadline_exceeded() {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  // A rejected command: the text is "%s (%d)", message and code.
  static Error protocol(std::int64_t code, std::string message);

  // The same error behind a fixed context, e.g. "could not dial ...: " (the
  // %w of a wrapped error). Kind and protocol details stay recognisable.
  Error wrapped(std::string_view prefix) const;

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is_scope_end() const {
    return kind_ == ErrorKind::kCanceled || kind_ == ErrorKind::kDeadlineExceeded;
  }
  // Only meaningful for kProtocol.
  std::int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string text_;
  ErrorKind kind_;
  std::int64_t code_ = 0;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace core
