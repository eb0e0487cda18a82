#include "browser/connection/handshake.h"

// The one-shot SHA-1 of OpenSSL 3 (EVP_Digest, SHA1) first loads the
// provider machinery: about 2.5 MiB of resident memory for one 20-byte
// digest per run. The low-level SHA1_* functions compute it directly; OpenSSL
// 3 marks them deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <optional>
#include <vector>

#include "browser/connection/random_bytes.h"
#include "core/format.h"

namespace browser::connection {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Splits off the next line of `rest`; the "\n" and a "\r" before it are
// dropped. A last line without "\n" is returned as it is.
std::string_view next_line(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Error malformed() { return core::Error("malformed HTTP response"); }

core::Error bad_header(std::string_view name) {
  return core::Error("handshake error: bad " + core::quote(name) + " header");
}

// True when a Sec-WebSocket-Extensions value names at least one extension.
bool names_extension(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (!core::trim(value.substr(0, comma)).empty()) return true;
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
  }
  return false;
}

}  // namespace

core::Result<std::string> make_handshake_key() {
  std::array<std::uint8_t, 16> raw;
  if (!random_bytes(raw)) {
    return core::fail("websocket: no random bytes for the handshake key");
  }
  return base64(raw.data(), raw.size());
}

std::string accept_key_for(std::string_view key) {
  std::string input(key);
  input.append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, input.data(), input.size());
  SHA1_Final(digest, &context);
  return base64(digest, sizeof digest);
}

std::string build_handshake_request(std::string_view host, std::string_view target,
                                    std::string_view key) {
  std::string out = "GET ";
  out.append(target);
  out.append(" HTTP/1.1\r\nHost: ");
  out.append(host);
  out.append(
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: ");
  out.append(key);
  out.append("\r\n\r\n");
  return out;
}

std::size_t find_head_end(std::string_view bytes) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) return std::string_view::npos;
    std::string_view line = bytes.substr(start, end - start);
    // The status line itself is never the terminating empty line.
    if (start != 0 && (line.empty() || line == "\r")) return end + 1;
    start = end + 1;
  }
}

core::Status check_status_line(std::string_view line) {
  // "HTTP/1.1 101 Switching Protocols": version, blank, three-digit status,
  // optionally a blank and a reason.
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return core::fail(malformed());
  std::string_view version = line.substr(0, blank);
  std::string_view rest = line.substr(blank + 1);
  std::string_view status = rest.substr(0, rest.find(' '));
  if (status.size() != 3 || !all_digits(status)) return core::fail(malformed());

  constexpr std::string_view kPrefix = "HTTP/";
  if (version.substr(0, kPrefix.size()) != kPrefix) {
    return core::fail(malformed());
  }
  version.remove_prefix(kPrefix.size());
  std::size_t dot = version.find('.');
  if (dot == std::string_view::npos || !all_digits(version.substr(0, dot)) ||
      !all_digits(version.substr(dot + 1))) {
    return core::fail(malformed());
  }
  std::string_view major = version.substr(0, dot);
  std::string_view minor = version.substr(dot + 1);
  while (major.size() > 1 && major.front() == '0') major.remove_prefix(1);
  while (minor.size() > 1 && minor.front() == '0') minor.remove_prefix(1);
  if (major != "1" || minor == "0") {
    return core::fail("handshake error: bad HTTP protocol version");
  }
  if (status != "101") {
    const int code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    return core::fail("unexpected HTTP response status: " + std::to_string(code));
  }
  return {};
}

core::Status check_handshake_response(std::string_view head, std::string_view key) {
  std::string_view rest = head;
  if (auto status = check_status_line(next_line(rest)); !status) return core::fail(status.error());

  // The first occurrence of each header counts.
  std::optional<std::string_view> upgrade, connection, accept, protocol, extensions;
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return core::fail(malformed());
    std::string_view name = core::trim(line.substr(0, colon));
    std::string_view value = core::trim(line.substr(colon + 1));
    auto take = [&](std::optional<std::string_view>& slot, std::string_view wanted) {
      if (!slot && equal_fold(name, wanted)) slot = value;
    };
    take(upgrade, "Upgrade");
    take(connection, "Connection");
    take(accept, "Sec-WebSocket-Accept");
    take(protocol, "Sec-WebSocket-Protocol");
    take(extensions, "Sec-WebSocket-Extensions");
  }

  if (!upgrade || !equal_fold(*upgrade, "websocket")) return core::fail(bad_header("Upgrade"));
  // The whole value, not a token list: "keep-alive, Upgrade" is refused.
  if (!connection || !equal_fold(*connection, "Upgrade")) {
    return core::fail(bad_header("Connection"));
  }
  if (!accept || *accept != accept_key_for(key)) {
    return core::fail(bad_header("Sec-WebSocket-Accept"));
  }
  // We asked for no subprotocol and no extension; a server that picks one
  // would frame messages in a way we do not read.
  if (protocol) {
    return core::fail("unexpected protocol in " + core::quote("Sec-WebSocket-Protocol") +
                      " header");
  }
  if (extensions && names_extension(*extensions)) {
    return core::fail("unexpected extensions in " + core::quote("Sec-WebSocket-Extensions") +
                      " header");
  }
  return {};
}

core::Result<std::string> perform_handshake(ByteStream& stream, std::string_view host,
                                            std::string_view target) {
  auto key = make_handshake_key();
  if (!key) return core::fail(key.error());
  if (auto sent = stream.write_all(build_handshake_request(host, target, *key)); !sent) {
    return core::fail(sent.error());
  }

  std::string received;
  std::vector<char> buffer(4096);
  std::size_t head_end = std::string::npos;
  bool status_checked = false;
  while (head_end == std::string::npos) {
    auto n = stream.read_some(buffer);
    if (!n) return core::fail(n.error());
    if (*n == 0) {
      // A complete status line that is wrong explains the refusal better
      // than the early end does.
      std::size_t line_end = received.find('\n');
      if (!status_checked && line_end != std::string::npos) {
        std::string_view rest = received;
        if (auto status = check_status_line(next_line(rest)); !status) return core::fail(status.error());
      }
      return core::fail("unexpected EOF");
    }
    received.append(buffer.data(), *n);
    // Refuse a wrong status as soon as its line is there; a server that
    // refuses may never finish the head.
    if (!status_checked && received.find('\n') != std::string::npos) {
      std::string_view rest = received;
      if (auto status = check_status_line(next_line(rest)); !status) return core::fail(status.error());
      status_checked = true;
    }
    head_end = find_head_end(received);
  }
  if (auto checked = check_handshake_response(std::string_view(received).substr(0, head_end), *key);
      !checked) {
    return core::fail(checked.error());
  }
  return received.substr(head_end);
}

}  // namespace browser::connection
