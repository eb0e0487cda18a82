/*
 * Relays HTTP requests from a loopback port to a local service, one thread per connection. The
 * constructor listens and starts accept_loop(), which gives each accepted socket to a relay()
 * thread; that rewrites the request head, sends it on from the peer address and copies the answer
 * back until the service closes. Sockets in use stand in open_ under mu_, so that the destructor
 * can shut them down, which wakes the blocked threads for joining.
 */
#include "tests/support/ingress_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace support {
namespace {

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
// error here instead of a SIGPIPE that would end the test program.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `buffer`; false at the end of the stream or an error.
bool read_some(int fd, std::string& buffer) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

IngressProxy::IngressProxy(int upstream_port, std::string peer, std::string user,
                           bool hold_event_streams)
    : upstream_port_(upstream_port),
      peer_(std::move(peer)),
      user_(std::move(user)),
      hold_event_streams_(hold_event_streams) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed port lets the kernel choose one; getsockname() then writes the chosen port back
  // into `address`.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listen_fd_, 32) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();  // a test helper: nothing to go on with
  }
  port_ = ntohs(address.sin_port);
  track(listen_fd_);
  acceptor_ = std::jthread([this] { accept_loop(); });
}

IngressProxy::~IngressProxy() {
  std::vector<std::jthread> relays;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that accept_loop() holds when it adds a relay, so none can be added after
    // relays_ is taken below.
    ending_ = true;
    // Wakes every blocked accept and read; each thread closes its own.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins happen without mu_: a relay needs that lock in untrack() before
    // it can end.
    relays = std::move(relays_);
  }
  acceptor_ = {};
  relays.clear();
  ::close(listen_fd_);
}

std::string IngressProxy::page_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + kPrefix + "/";
}

bool IngressProxy::track(int fd) {
  std::lock_guard lock(mu_);
  if (ending_) return false;
  open_.insert(fd);
  return true;
}

void IngressProxy::untrack(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

void IngressProxy::accept_loop() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    if (ending_) {
      ::close(client);
      return;
    }
    // Not track(), which would lock mu_ a second time.
    open_.insert(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void IngressProxy::relay(int client) {
  std::string in;
  std::size_t head_end = std::string::npos;
  // The limit is checked before a read, so `in` can pass it by almost one chunk. Without a
  // complete head the connection is closed unanswered.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
    if (!read_some(client, in)) break;
  }
  int upstream = -1;
  if (head_end != std::string::npos) {
    // The request line: its target loses the prefix, as HA's proxy does.
    const std::string_view head(in.data(), head_end + 2);
    // The head keeps the CRLF of its last field, so each search for a line's end finds one.
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view prefix = kPrefix;
    if (!target.starts_with(prefix)) {
      send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      target.remove_prefix(prefix.size());
      // With a target of the prefix plus "/status", "GET <target> HTTP/1.1" becomes "GET /status
      // HTTP/1.1"; the bare prefix becomes "/". The part from sp2 on brings its own leading space.
      std::string out = std::string(line.substr(0, sp1)) + " " +
                        (target.empty() ? std::string("/") : std::string(target)) +
                        std::string(line.substr(sp2)) + "\r\n";
      std::string host;
      std::size_t body = 0;
      std::size_t at = line_end + 2;
      while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        const std::string_view field = head.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = field.find(':');
        const std::string_view name = field.substr(0, colon);
        std::string_view value = field.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        // Replaced by "Connection: close" below: the service then closes after its answer, which
        // is what ends the copying loop.
        if (same_name(name, "Connection") || same_name(name, "Keep-Alive")) continue;
        if (same_name(name, "Host")) host = value;
        if (same_name(name, "Content-Length"))
          body = std::strtoul(std::string(value).c_str(), nullptr, 10);
        out += std::string(field) + "\r\n";
      }
      out += "Connection: close\r\nX-Ingress-Path: " + std::string(prefix) +
             "\r\nX-Forwarded-Host: " + host +
             "\r\nX-Forwarded-Proto: http\r\nX-Forwarded-For: 127.0.0.1\r\n"
             "X-Remote-User-Id: 5f3a\r\nX-Remote-User-Name: " +
             user_ + "\r\n\r\n";
      // Part of the body may have come with the head. With a Content-Length of 10 and 4 bytes
      // here, the loop waits for 6 more; without that field, no body is passed on.
      std::string rest = in.substr(head_end + 4);
      while (rest.size() < body && read_some(client, rest)) {
      }
      out += rest.substr(0, body);

      upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, peer_.c_str(), &from.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
      // Tracked before connecting, so the destructor can interrupt the calls that follow; once it
      // runs, track() refuses and nothing is sent.
      if (track(upstream) &&
          ::bind(upstream, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          send_all(upstream, out)) {
        // The answer as it comes, a stream's events included (unless
        // streams are held: then nothing of one, not even its head).
        std::string piece;
        bool held = false;
        while (read_some(upstream, piece)) {
          // Stays true once set. The loop goes on reading, so the service sees an open connection
          // while the browser gets nothing.
          held =
              held || (hold_event_streams_ && piece.find("text/event-stream") != std::string::npos);
          if (!held && !send_all(client, piece)) break;
          piece.clear();
        }
      }
    }
  }
  // Untracked before closing: a closed number can be given to a new socket at once, and the
  // destructor would shut that one down.
  if (upstream >= 0) {
    untrack(upstream);
    ::close(upstream);
  }
  untrack(client);
  ::close(client);
}

}  // namespace support
