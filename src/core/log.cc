#include "core/log.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/format.h"
#include "core/io.h"

namespace core::log {

struct Queue::State {
  State(int to, Limits bounds) : fd(to), limits(bounds) {}

  const int fd;
  const Limits limits;
  Mutex mu;
  std::condition_variable work;     // lines queued, or the end
  std::condition_variable written;  // a batch went out
  std::deque<std::string> lines GUARDED_BY(mu);
  std::size_t bytes GUARDED_BY(mu) = 0;
  std::uint64_t dropped GUARDED_BY(mu) = 0;  // since the writer last took the queue
  std::uint64_t queued GUARDED_BY(mu) = 0;   // lines taken in (or dropped), ever
  std::uint64_t done GUARDED_BY(mu) = 0;     // of those, written or told as dropped
  bool ending GUARDED_BY(mu) = false;
};

namespace {

Mutex sink_mu;
Sink current_sink GUARDED_BY(sink_mu);                 // empty means standard error
std::uint64_t access_dropped GUARDED_BY(sink_mu) = 0;  // request lines not written

Mutex queue_mu;
std::shared_ptr<Queue::State> active_queue GUARDED_BY(queue_mu);

RateLimiter& limiter() {
  static RateLimiter* const kLimiter = new RateLimiter;  // never destroyed: any thread may log late
  return *kLimiter;
}

std::string stamped(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return format_line(message, local);
}

std::shared_ptr<Queue::State> queue_in_use() {
  MutexLock lock(queue_mu);
  return active_queue;
}

// One line, whatever the message holds: control characters inside it (C1
// and bidirectional overrides included, which a terminal obeys as well)
// are escaped (a trailing line feed is the line's own end), and it is cut.
std::string one_line(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out = escape_unprintable(message);
  if (out.size() > Queue::kMaxLineBytes) {
    std::size_t end = Queue::kMaxLineBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    out += "... (cut at " + std::to_string(Queue::kMaxLineBytes) + " bytes)";
  }
  return out;
}

void write_out(int fd, std::string_view text) {
  MutexLock lock(sink_mu);
  if (current_sink) {
    current_sink(text);
  } else {
    write_all(fd, text);
  }
}

// Never blocks: a full queue drops the line.
void push(Queue::State& q, std::string line) {
  {
    MutexLock lock(q.mu);
    ++q.queued;
    if (q.lines.size() >= q.limits.lines || q.bytes + line.size() > q.limits.bytes) {
      ++q.dropped;
      return;
    }
    q.bytes += line.size();
    q.lines.push_back(std::move(line));
  }
  q.work.notify_one();
}

void writer(const std::shared_ptr<Queue::State>& state) {
  Queue::State& q = *state;
  MutexLock lock(q.mu);
  for (;;) {
    q.work.wait(lock.unique(), [&] {
      q.mu.assert_held();
      return !q.lines.empty() || q.dropped > 0 || q.ending;
    });
    if (q.lines.empty() && q.dropped == 0) return;  // ending, and all written
    // The whole queue at once: callers find it empty again at once, while
    // this thread may wait long for standard error to take the batch.
    std::deque<std::string> batch;
    batch.swap(q.lines);
    q.bytes = 0;
    const std::uint64_t dropped = std::exchange(q.dropped, 0);
    const std::uint64_t upto = q.queued;
    lock.unlock();
    std::string text;
    for (const std::string& line : batch) text += line;
    // The lines were dropped because the queue was full: after every line
    // in it, before any line that came later.
    if (dropped > 0) {
      text += stamped("ERROR: " + std::to_string(dropped) +
                      " log lines dropped: standard error did not take them in time");
    }
    batch.clear();
    write_out(q.fd, text);
    lock.lock();
    q.done = upto;
    q.written.notify_all();
  }
}

void emit(std::string_view message) {
  if (std::shared_ptr<Queue::State> q = queue_in_use()) {
    push(*q, stamped(one_line(message)));
    return;
  }
  std::string line = stamped(message);
  MutexLock lock(sink_mu);
  if (current_sink) {
    current_sink(line);
  } else {
    write_all(STDERR_FILENO, line);
  }
}

// `message` when its kind may write now, with the count of those left out
// before it; empty when not.
std::optional<std::string> limited(std::string_view kind, std::string_view message) {
  std::uint64_t left_out = 0;
  if (!limiter().admit(kind, RateLimiter::Clock::now(), left_out)) return std::nullopt;
  std::string line(message);
  if (left_out > 0) line += " (" + std::to_string(left_out) + " more like this left out)";
  return line;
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

void error(std::string_view kind, std::string_view message) {
  if (std::optional<std::string> line = limited(kind, message)) error(*line);
}

void info(std::string_view kind, std::string_view message) {
  if (std::optional<std::string> line = limited(kind, message)) info(*line);
}

void fatal_line(std::string_view message) {
  std::shared_ptr<Queue::State> q = queue_in_use();
  if (!q) {
    emit(message);
    return;
  }
  // Past the queue's bounds: the last word of a process is never dropped.
  // Its text is kept as it is, as without a queue.
  MutexLock lock(q->mu);
  const std::uint64_t mine = ++q->queued;
  q->lines.push_back(stamped(message));
  q->bytes += q->lines.back().size();
  q->work.notify_one();
  q->written.wait_for(lock.unique(), Queue::kFatalWait, [&] {
    q->mu.assert_held();
    return q->done >= mine;
  });
}

void access(std::string_view message) {
  if (std::shared_ptr<Queue::State> q = queue_in_use()) {
    push(*q, stamped(one_line(message)));
    return;
  }
  std::string line = stamped(message);
  MutexLock lock(sink_mu);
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

Queue::Queue(int fd) : Queue(fd, Limits{}) {}

Queue::Queue(int fd, Limits limits) : state_(std::make_shared<State>(fd, limits)) {
  // The thread holds the state too: should standard error never take the
  // last lines, the thread is left behind, blocked, and the state with it.
  std::thread([state = state_] { writer(state); }).detach();
  MutexLock lock(queue_mu);
  active_queue = state_;
}

Queue::~Queue() {
  {
    MutexLock lock(queue_mu);
    if (active_queue == state_) active_queue.reset();
  }
  drain(kDrainWait);
  {
    MutexLock lock(state_->mu);
    state_->ending = true;
  }
  state_->work.notify_one();
}

bool Queue::drain(std::chrono::nanoseconds wait) {
  MutexLock lock(state_->mu);
  const std::uint64_t upto = state_->queued;
  return state_->written.wait_for(lock.unique(), wait, [&] {
    state_->mu.assert_held();
    return state_->done >= upto;
  });
}

bool RateLimiter::admit(std::string_view kind, Clock::time_point now, std::uint64_t& left_out) {
  MutexLock lock(mu_);
  auto it = buckets_.find(kind);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxKinds) {
      auto oldest = std::min_element(
          buckets_.begin(), buckets_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      buckets_.erase(oldest);
    }
    it = buckets_.emplace(std::string(kind), Bucket{}).first;
    it->second.last = now;
  }
  Bucket& b = it->second;
  if (now > b.last) {
    const double gained =
        std::chrono::duration<double>(now - b.last) / std::chrono::duration<double>(kRefill);
    b.tokens = std::min<double>(kBurst, b.tokens + gained);
    b.last = now;
  }
  if (b.tokens < 1) {
    ++b.left_out;
    return false;
  }
  b.tokens -= 1;
  left_out = std::exchange(b.left_out, 0);
  return true;
}

ScopedSink::ScopedSink(Sink sink) {
  MutexLock lock(sink_mu);
  previous_ = std::move(current_sink);
  current_sink = std::move(sink);
}

ScopedSink::~ScopedSink() {
  MutexLock lock(sink_mu);
  current_sink = std::move(previous_);
}

}  // namespace core::log
