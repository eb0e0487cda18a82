/*
 * Turns arbitrary bytes into text fit for a log line or for a reader that insists on UTF-8. Apart
 * from trim, the public functions step through their input with decode_rune; on length 0 those
 * that carry on consume one byte themselves, so their loops still advance. quote and
 * escape_unprintable share is_printable and append_escape, which keeps their escapes identical.
 * quote_cut measures whole characters with the same decoder and then leaves the escaping to quote.
 */
#include "core/format.h"

#include <cstdint>
#include <cstdio>

namespace core {
namespace {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or length 0 when the bytes are not a valid, shortest-form
// sequence of a scalar value.
struct Rune {
  char32_t value;
  std::size_t length;
};

// `s` must not be empty, because byte 0 is read before any size check. For example, C3 A4 starts
// with value 3, and (3 << 6) | 0x24 gives 0xE4.
Rune decode_rune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this many bytes; it exposes overlong forms
    // below.
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    // 80 to BF only continue a sequence, and F8 to FF never occur in UTF-8.
    return {0, 0};
  }
  // Must come before the loop, which reads up to `length` bytes.
  if (s.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below its minimum 0x80, and F4 90 80 80 to 0x110000, above the last
  // code point; both are refused, as are the surrogates.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, length};
}

// `format` must consume exactly one unsigned value. The longest output used here, \U with eight
// digits, takes 10 characters and fits the buffer with its terminator.
void append_hex(std::string& out, const char* format, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

bool is_printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen: invisible
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // The marks and overrides of bidirectional text: they reorder what
  // follows them on a terminal, so a name could show as another.
  if (r == 0x061C || r == 0x200E || r == 0x200F) return false;
  if ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) return false;
  return true;
}

// The escape of a character that is not shown as it is.
void append_escape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    append_hex(out, "\\x%02x", r);
  } else if (r < 0x10000) {
    append_hex(out, "\\u%04x", r);
  } else {
    append_hex(out, "\\U%08x", r);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = decode_rune(text);
    if (r.length == 0) {
      // Without the cast, a signed char of 0xFF would widen to 0xFFFFFFFF and print eight digits.
      append_hex(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (r.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_printable(r.value)) {
          out.append(text.substr(0, r.length));
        } else {
          append_escape(out, r.value);
        }
    }
    text.remove_prefix(r.length);
  }
  out += '"';
  return out;
}

std::string escape_unprintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decode_rune(text);
    if (r.length == 0) {
      append_hex(out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    // The tab needs its own test because is_printable refuses everything below 0x20.
    if (r.value == '\t' || is_printable(r.value)) {
      out.append(text.substr(0, r.length));
    } else {
      append_escape(out, r.value);
    }
    text.remove_prefix(r.length);
  }
  return out;
}

std::string quote_cut(std::string_view text, std::size_t max_bytes) {
  // The limit counts input bytes; the quoted result may be longer, as one stray byte becomes four
  // characters.
  if (text.size() <= max_bytes) return quote(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const Rune r = decode_rune(text.substr(end));
    const std::size_t length = r.length == 0 ? 1 : r.length;  // a stray byte shows as \xNN
    // If even the first character exceeds the limit, `end` stays 0 and the result is an empty pair
    // of quotes followed by the dots.
    if (end + length > max_bytes) break;
    end += length;
  }
  return quote(text.substr(0, end)) + "...";
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // ASCII needs no decoding; the browser's messages are mostly ASCII.
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    Rune r = decode_rune(text);
    if (r.length == 0) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decode_rune(text);
    if (r.length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // found.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, r.length));
      text.remove_prefix(r.length);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  // For empty or all-blank text `first` is npos, and substr would throw on it.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  // The result points into the caller's buffer, which must outlive it.
  return text.substr(first, last - first + 1);
}

}  // namespace core
