#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace core::log {

// The one logger of the program. Lines go to standard error, each in a single
// write so that lines of several threads never interleave:
//   "2025/04/18 17:13:30 " + message + "\n" (local time; no line feed is
//   added when the message already ends with one).

// The line for `message` stamped with `local`; exposed for tests.
std::string format_line(std::string_view message, const std::tm& local);

// The error log line: "ERROR: " + message. The process goes on.
void error(std::string_view message);

// A line that tells how things go (a broker lost or back, a box that reads
// again): the message alone.
void info(std::string_view message);

// The fatal log line: the message alone. Writing it does not end the
// process; only the front end and the job runner decide to exit.
void fatal_line(std::string_view message);

// A request line of a server: the same stamped line, for the log of every
// request. Unlike the lines above it never keeps its caller waiting on a
// stalled standard error (a full pipe whose reader hangs) for more than
// kAccessWaitMs: a line that standard error does not take by then is dropped,
// and the number dropped is told in an error line once it takes lines again.
// Any thread.
void access(std::string_view message);
inline constexpr int kAccessWaitMs = 50;

// Where finished lines go; standard error unless a test captures them.
using Sink = std::function<void(std::string_view line)>;
// Replaces the sink for the lifetime of the object (tests only; not nested
// concurrently).
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

}  // namespace core::log
