#include "core/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/io.h"

namespace core::log {
namespace {

std::mutex sink_mu;
Sink current_sink;  // guarded by sink_mu; empty means standard error
std::uint64_t access_dropped = 0;  // guarded by sink_mu: request lines not written

std::string stamped(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return format_line(message, local);
}

void emit(std::string_view message) {
  std::string line = stamped(message);
  std::lock_guard lock(sink_mu);
  if (current_sink) {
    current_sink(line);
  } else {
    write_all(STDERR_FILENO, line);
  }
}

}  // namespace

std::string format_line(std::string_view message, const std::tm& local) {
  char stamp[96];  // room for any int the compiler can imagine in each field
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void error(std::string_view message) { emit(std::string("ERROR: ") + std::string(message)); }

void info(std::string_view message) { emit(message); }

void fatal_line(std::string_view message) { emit(message); }

void access(std::string_view message) {
  std::string line = stamped(message);
  std::lock_guard lock(sink_mu);
  if (current_sink) {
    current_sink(line);
    return;
  }
  // POLLOUT on a pipe or socket means room for at least a short line, so the
  // write that follows does not block; a line is far shorter than a pipe's
  // page. A terminal held by flow control or a full journal pipe shows no
  // POLLOUT, and the line is dropped rather than holding up a request.
  pollfd out{STDERR_FILENO, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&out, 1, kAccessWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (out.revents & POLLOUT) == 0) {
    ++access_dropped;
    return;
  }
  if (access_dropped > 0) {
    line = stamped("ERROR: " + std::to_string(access_dropped) +
                   " request lines dropped: standard error did not take them") +
           line;
    access_dropped = 0;
  }
  write_all(STDERR_FILENO, line);
}

ScopedSink::ScopedSink(Sink sink) {
  std::lock_guard lock(sink_mu);
  previous_ = std::move(current_sink);
  current_sink = std::move(sink);
}

ScopedSink::~ScopedSink() {
  std::lock_guard lock(sink_mu);
  current_sink = std::move(previous_);
}

}  // namespace core::log
