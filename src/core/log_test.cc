#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"

namespace core::log {
namespace {

using namespace std::chrono_literals;

// A pipe as standard error: small, and read only when the test says so.
class StalledPipe {
 public:
  StalledPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~StalledPipe() {
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  // From now on everything is read, until the write end is closed.
  void start_reading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) return;
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  // All that was written, once the writer has closed its end.
  std::string finish() {
    ::close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;  // the reader's until finish()
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(LogQueue, AStalledStandardErrorKeepsNoCallerAndTheDropsAreToldOnceItDrains) {
  StalledPipe pipe;
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  {
    Queue queue(pipe.write_end(), Queue::Limits{100, 64 * 1024});
    // Nobody reads: the pipe fills after a few dozen lines, and the writer
    // blocks. Every call still returns.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesEach; ++i) {
          switch (i % 3) {
            case 0:
              error("line " + std::to_string(t) + "/" + std::to_string(i));
              break;
            case 1:
              info("line " + std::to_string(t) + "/" + std::to_string(i));
              break;
            default:
              access("line " + std::to_string(t) + "/" + std::to_string(i));
              break;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Whether the writer still sits in a full pipe here depends on how far
    // it got meanwhile; what matters is that every call above returned.
    pipe.start_reading();
    EXPECT_TRUE(queue.drain(60s));
  }
  const std::vector<std::string> lines = lines_of(pipe.finish());
  const std::regex dropped_line(
      R"(ERROR: (\d+) log lines dropped: standard error did not take them in time)");
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, dropped_line)) {
      dropped += std::stoull(m[1]);
    } else if (line.find("line ") != std::string::npos) {
      ++written;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(written, 0u);
  EXPECT_EQ(written + dropped, std::uint64_t{kThreads} * kLinesEach)
      << "each line written or counted";
}

TEST(LogQueue, TextInsideAMessageCannotForgeALine) {
  StalledPipe pipe;
  pipe.start_reading();
  {
    Queue queue(pipe.write_end());
    error(
        "reading the wallbox failed: exception \"x\" (1:2): Error\n2025/01/01 00:00:00 GET / 200 "
        "1ms\r\x1b[2J");
    access("127.0.0.1 GET /a\nb 404 0ms");
    info(std::string(10'000, 'x'));
    info("ends in its own line feed\n");
    // A C1 CSI and a right-to-left override, which a terminal obeys too.
    info("user \xc2\x9b" "31m, \xe2\x80\xae" "nimda\xe2\x81\xa9 \xff in\tline");
  }
  const std::vector<std::string> lines = lines_of(pipe.finish());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[0].substr(20),
      "ERROR: reading the wallbox failed: exception \"x\" (1:2): Error\\n2025/01/01 00:00:00 GET / "
      "200 1ms\\r\\x1b[2J");
  EXPECT_EQ(lines[1].substr(20), "127.0.0.1 GET /a\\nb 404 0ms");
  EXPECT_LT(lines[2].size(), Queue::kMaxLineBytes + 100);
  EXPECT_NE(lines[2].find("... (cut at 4096 bytes)"), std::string::npos);
  EXPECT_EQ(lines[3].substr(20), "ends in its own line feed");
  EXPECT_EQ(lines[4].substr(20), "user \\u009b31m, \\u202enimda\\u2069 \\xff in\tline");
}

TEST(LogQueue, AFatalLineIsWrittenAfterTheLinesBeforeItAndAsItIs) {
  StalledPipe pipe;
  pipe.start_reading();
  std::string text;
  {
    Queue queue(pipe.write_end(), Queue::Limits{1, 1024});
    info("first");
    fatal_line("chrome failed to start:\nline one\n");  // past the bound of one line
  }
  const std::vector<std::string> lines = lines_of(pipe.finish());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20), "first");
  EXPECT_EQ(lines[1].substr(20), "chrome failed to start:");
  EXPECT_EQ(lines[2], "line one");
}

TEST(LogQueue, WithoutAQueueLinesGoOutAtOnceAsBefore) {
  std::vector<std::string> lines;
  ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  error("a\nb");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "ERROR: a\nb\n");
}

TEST(LogRateLimit, EachKindWritesABurstThenOneLinePerRefillAndCountsTheRest) {
  RateLimiter limiter;
  const auto t0 = RateLimiter::Clock::time_point() + 1h;
  std::uint64_t left_out = 99;
  for (int i = 0; i < RateLimiter::kBurst; ++i) {
    ASSERT_TRUE(limiter.admit("mqtt junk", t0, left_out)) << i;
    EXPECT_EQ(left_out, 0u);
  }
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(limiter.admit("mqtt junk", t0 + 1s, left_out));
  // Another kind has its own burst.
  EXPECT_TRUE(limiter.admit("read failed", t0 + 1s, left_out));
  // One refill later one more line, which tells of the seven.
  EXPECT_FALSE(limiter.admit("mqtt junk", t0 + RateLimiter::kRefill - 1s, left_out));
  ASSERT_TRUE(limiter.admit("mqtt junk", t0 + RateLimiter::kRefill, left_out));
  EXPECT_EQ(left_out, 8u);
  EXPECT_FALSE(limiter.admit("mqtt junk", t0 + RateLimiter::kRefill, left_out));
  // A long quiet time gives the whole burst back, not more.
  int admitted = 0;
  while (limiter.admit("mqtt junk", t0 + 1h, left_out)) ++admitted;
  EXPECT_EQ(admitted, RateLimiter::kBurst);
}

TEST(LogRateLimit, KindNamingLinesAreLimitedThroughTheLogger) {
  std::vector<std::string> lines;
  ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 50; ++i) error("log test kind", "junk " + std::to_string(i));
  EXPECT_EQ(lines.size(), std::size_t{RateLimiter::kBurst});
  EXPECT_EQ(lines[0].substr(20), "ERROR: junk 0\n");
}

}  // namespace
}  // namespace core::log
