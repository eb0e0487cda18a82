#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/mutex.h"

namespace core::log {

// The one logger of the program. Lines go to standard error, each in a single
// write so that lines of several threads never interleave:
//   "2025/04/18 17:13:30 " + message + "\n" (local time; no line feed is
//   added when the message already ends with one).
//
// By default a line is written at once, on the caller's thread: a one-shot
// program loses nothing when it exits. A long-running service creates a
// Queue instead, and then no caller ever waits for standard error.

// The line for `message` stamped with `local`; exposed for tests.
std::string format_line(std::string_view message, const std::tm& local);

// The error log line: "ERROR: " + message. The process goes on.
void error(std::string_view message);

// A line that tells how things go (a broker lost or back, a box that reads
// again): the message alone.
void info(std::string_view message);

// Lines that may repeat for as long as a fault lasts (a read that keeps
// failing, junk on a broker's topic) name their kind: each kind writes at
// most RateLimiter::kBurst lines at once and one more per
// RateLimiter::kRefill after that. The lines left out are counted, and the
// next line of the kind that is written says how many ("(12 more like this
// left out)").
void error(std::string_view kind, std::string_view message);
void info(std::string_view kind, std::string_view message);

// The fatal log line: the message alone. Writing it does not end the
// process; only the front end and the job runner decide to exit. With a
// Queue it is never dropped and waits (up to Queue::kFatalWait) until it and
// the lines before it have been written, since the process is about to go.
void fatal_line(std::string_view message);

// A request line of a server: the same stamped line, for the log of every
// request. Even without a Queue it never keeps its caller waiting on a
// stalled standard error for more than kAccessWaitMs: a line that standard
// error does not take by then is dropped, and the number dropped is told in
// an error line once it takes lines again. Any thread.
void access(std::string_view message);
inline constexpr int kAccessWaitMs = 50;

// While a Queue exists, every line but a fatal one goes into a bounded queue
// in memory, which one writer thread of the queue's own writes out. Logging
// then costs a caller a copy of the line, whatever standard error does (a
// journal on a busy SD card, a terminal held by flow control, a pipe that
// nobody reads): when the queue is full the line is dropped and counted, and
// once the writer gets rid of what it holds, one error line says how many
// went. A line in the queue is made one line (a line feed or another
// control character inside it shows as \n, \xNN) and cut at kMaxLineBytes,
// so no text that reached a message can forge a line of its own.
//
// One Queue at a time (the program's main creates it after the threads that
// must not inherit a thread of it, e.g. after blocking signals); the
// destructor writes what is queued, waiting up to kDrainWait for standard
// error to take it, and lines go out directly again.
class Queue {
 public:
  struct Limits {
    std::size_t lines = 1000;
    std::size_t bytes = 512 * 1024;
  };
  static constexpr std::size_t kMaxLineBytes = 4096;
  static constexpr std::chrono::seconds kDrainWait{3};
  static constexpr std::chrono::seconds kFatalWait{5};

  // `fd`: where the lines go (standard error; a test's pipe).
  explicit Queue(int fd = STDERR_FILENO);
  Queue(int fd, Limits limits);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until every line queued so far has been written (or dropped and
  // told); false when that took longer than `wait`.
  bool drain(std::chrono::nanoseconds wait);

  struct State;  // shared with the writer thread; internal

 private:
  std::shared_ptr<State> state_;
};

// The per-kind limit of the kind-naming lines above; exposed for tests,
// which give it the time.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kRefill{10};
  // Kinds kept at most; past it the kinds not seen for longest are
  // forgotten (callers name a handful of fixed kinds).
  static constexpr std::size_t kMaxKinds = 256;

  // True when a line of `kind` may be written at `now`; `left_out` is then
  // set to the lines of the kind left out since the last one written.
  bool admit(std::string_view kind, Clock::time_point now, std::uint64_t& left_out);

 private:
  struct Bucket {
    double tokens = kBurst;
    Clock::time_point last;
    std::uint64_t left_out = 0;
  };
  Mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_ GUARDED_BY(mu_);
};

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
