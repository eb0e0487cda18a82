#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/io.h"

namespace core::log {
namespace {

std::mutex sink_mu;
Sink current_sink;  // guarded by sink_mu; empty means standard error

void emit(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = format_line(message, local);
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

void fatal_line(std::string_view message) { emit(message); }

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
