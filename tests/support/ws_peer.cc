/*
 * Plays the server end of one WebSocket connection over blocking sockets, with poll bounding the
 * waits for input. The constructor listens, accept() stores the client socket, and the readers
 * take bytes through received_, which keeps whatever arrived beyond the piece asked for, so a
 * frame sent right behind the request head is not lost. Everything outgoing ends in send_raw(),
 * under one mutex. serve() runs the handshake and then the read loop on a thread; the destructor
 * unblocks that thread by shutting the sockets down, joins it, and only then closes the
 * descriptors.
 */
#include "tests/support/ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {
namespace {

// The limit holds for one poll, so it starts afresh after each piece received.
constexpr int kWaitMs = 30'000;

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for every started group of three bytes: 20 bytes give 4 * 7 = 28.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

WsPeer::WsPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    return;  // port() stays 0; every later step fails
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

WsPeer::~WsPeer() {
  // Set before close() looks at client_fd_, while accept() stores client_fd_ before it looks at
  // stopping_. Whichever way the two threads interleave, one of them shuts the new connection
  // down, so the join below does not wait for the client.
  stopping_ = true;
  close();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  if (client_fd_ >= 0) ::close(client_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string WsPeer::endpoint(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool WsPeer::wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int ready = ::poll(&p, 1, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out. A hangup or socket error also counts as readable, and the recv
    // that follows reports it.
    return ready > 0;
  }
}

bool WsPeer::accept() {
  if (listen_fd_ < 0 || !wait_readable(listen_fd_)) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  client_fd_ = fd;
  // A client that connects while the peer is being destroyed is cut off at
  // once, so the serve thread does not wait on it.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  return true;
}

// Appends to `out` rather than replacing it, which lets read_frame() build its header in two
// calls. On failure `out` is untouched and the partial bytes stay in received_.
bool WsPeer::read_exact(std::size_t n, std::string& out) {
  const int fd = client_fd_;
  while (received_.size() < n) {
    if (fd < 0 || !wait_readable(fd)) return false;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  out.append(received_, 0, n);
  received_.erase(0, n);
  return true;
}

std::optional<std::string> WsPeer::read_request() {
  const int fd = client_fd_;
  std::size_t end;
  while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
    if (fd < 0 || !wait_readable(fd)) return std::nullopt;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  std::string head = received_.substr(0, end + 4);
  received_.erase(0, end + 4);

  client_key_.clear();
  const std::string wanted = "sec-websocket-key:";
  std::size_t pos = 0;
  while (pos < head.size()) {
    // The head ends with an empty line, so a line break is found every time and pos moves forward.
    std::size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    pos = eol + 2;
    std::string lowered;
    for (char c : line) lowered.push_back(lower(c));
    // Names are compared in lower case, but the value is cut from the original line because the
    // key is case-sensitive.
    if (lowered.rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      client_key_ = value;
    }
  }
  return head;
}

std::string WsPeer::accept_key_for(std::string_view key) {
  std::string input(key);
  // The WebSocket standard fixes this suffix; the answer is the base64 of the SHA-1 over key and
  // suffix.
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return base64(digest, length);
}

bool WsPeer::handshake() {
  if (!accept() || !read_request()) return false;
  return send_raw(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key_for(client_key_) + "\r\n\r\n");
}

bool WsPeer::send_raw(std::string_view bytes) {
  // Held for the whole loop: send may take only part of the bytes, and another thread's frame must
  // not slip in between.
  std::lock_guard lock(send_mu_);
  const int fd = client_fd_;
  if (fd < 0) return false;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string WsPeer::frame_bytes(std::string_view payload, FrameShape shape) {
  std::string out;
  // The default shape gives 0x81: the final bit plus opcode 1.
  out.push_back(static_cast<char>((shape.fin ? 0x80 : 0) | ((shape.rsv & 7) << 4) | (shape.opcode & 0x0F)));
  const std::uint8_t mask_bit = shape.mask ? 0x80 : 0;
  const std::uint64_t length = payload.size();
  // The shortest length form that fits is used. A payload of 300 bytes is written as 126, 0x01,
  // 0x2C, high byte first.
  if (length <= 125) {
    out.push_back(static_cast<char>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
  // A fixed key makes the masked bytes the same on each run.
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (shape.mask) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(shape.mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

bool WsPeer::send_frame(std::string_view payload, FrameShape shape) {
  return send_raw(frame_bytes(payload, shape));
}

bool WsPeer::send_text(std::string_view payload) { return send_frame(payload, FrameShape{}); }

bool WsPeer::send_json(const nlohmann::json& message) {
  // Invalid UTF-8 is replaced, where dump would otherwise throw.
  return send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<WsPeer::Frame> WsPeer::read_frame() {
  Frame frame;
  if (!read_exact(2, frame.header)) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame.header[i]); };
  frame.fin = (byte(0) & 0x80) != 0;
  frame.rsv = static_cast<std::uint8_t>((byte(0) >> 4) & 7);
  frame.opcode = byte(0) & 0x0F;
  frame.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  // Length codes 126 and 127 announce 2 or 8 further bytes holding the real length.
  std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (!read_exact(extra + (frame.masked ? 4 : 0), frame.header)) return std::nullopt;
  if (extra > 0) {
    length = 0;
    // Bytes 0x01 and 0x2C give (1 << 8) | 0x2C = 300.
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
  }
  if (!read_exact(static_cast<std::size_t>(length), frame.payload)) return std::nullopt;
  if (frame.masked) {
    // The mask key follows the length bytes, so with a two-byte length it starts at index 4.
    const std::size_t key_at = 2 + extra;
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.header[key_at + i % 4]);
    }
  }
  return frame;
}

bool WsPeer::wait_client_closed() {
  const int fd = client_fd_;
  while (fd >= 0 && wait_readable(fd)) {
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A receive error such as a reset counts as closed too; running out of time does not.
    if (got <= 0) return true;
    received_.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

void WsPeer::close() {
  const int fd = client_fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// To be called once per peer, since assigning to a thread that is still joinable terminates the
// program. The next frame is read only after the callback returns.
void WsPeer::serve(OnMessage on_message) {
  server_ = std::thread([this, on_message = std::move(on_message)] {
    if (!handshake()) return;
    while (auto frame = read_frame()) {
      if (frame->opcode != 1) continue;
      // Parsing without exceptions yields a discarded value for bad input, so malformed text
      // cannot throw out of the thread.
      nlohmann::json message = nlohmann::json::parse(frame->payload, nullptr, false);
      if (message.is_discarded()) message = frame->payload;
      on_message(message, *this);
    }
  });
}

}  // namespace test_support
