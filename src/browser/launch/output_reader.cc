/*
 * Waits on a descriptor for output and cuts the bytes into lines until one starts with the
 * endpoint prefix. read_endpoint owns the waiting: each pass checks the scope, then the deadline,
 * then polls and hands what it read to a local EndpointScanner. The scanner carries an unfinished
 * line from one read to the next and gathers the other lines, which become the error text if
 * output stops first.
 */
#include "browser/launch/output_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>

#include "core/format.h"

namespace browser::launch {
namespace {

constexpr std::string_view kEndpointPrefix = "DevTools listening on";

// Closes the descriptor when the scope that made it goes.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<std::string> EndpointScanner::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return std::nullopt;
    }
    // The line feed stays on the line, so collected_ keeps the output's line breaks; for an
    // endpoint line, trim drops it along with any carriage return.
    partial_.append(bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    std::string line = std::move(partial_);
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // appended.
    partial_.clear();
    if (line.starts_with(kEndpointPrefix)) {
      return std::string(core::trim(std::string_view(line).substr(kEndpointPrefix.size())));
    }
    collected_ += line;
  }
  return std::nullopt;
}

core::Error EndpointScanner::failure() const {
  return core::Error("chrome failed to start:\n" + collected_);
}

core::Result<std::string> read_endpoint(int fd, std::chrono::steady_clock::time_point deadline,
                                        const core::Scope& scope) {
  // The scope's end wakes the poll through this descriptor.
  OwnedFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return core::fail(std::string("eventfd: ") + std::strerror(errno));
  // Declared after wake, so it is destroyed first: its destructor waits for a callback running on
  // another thread, and the write never meets a closed descriptor. If the scope has already ended,
  // the callback runs right here.
  std::stop_callback on_end(scope.token(), std::function<void()>([fd = wake.fd] {
                              std::uint64_t one = 1;
                              ssize_t ignored = write(fd, &one, sizeof one);
                              (void)ignored;
                            }));

  EndpointScanner scanner;
  char buffer[4096];
  for (;;) {
    if (scope.ended()) return core::fail(scope.reason());
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return core::fail("websocket url timeout reached");
    }
    // Round up so that the poll never returns just before the deadline.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    // The cap keeps the cast within int; with 90 s left, the poll returns after 60 s and the loop
    // computes the rest.
    int ready = poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::fail(scanner.failure());
    }
    // A wake-up alone leaves fds[0] without events, and the check at the top of the loop then
    // returns the scope's reason. A hang-up does set revents, so the read below sees the end of
    // output.
    if (ready == 0 || fds[0].revents == 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return core::fail(scanner.failure());
    if (auto endpoint = scanner.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return std::move(*endpoint);
    }
  }
}

}  // namespace browser::launch
