#include "ladewartd/jobs/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/fake_runner.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

class JobQueueTest : public ::testing::Test {
 protected:
  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + 30s;
  }
  std::future<core::Result<PageRead>> read_async() {
    return std::async(std::launch::async, [this] { return queue_.read(soon()); });
  }
  std::future<core::Status> press_async(std::string xpath) {
    return std::async(std::launch::async,
                      [this, xpath] { return queue_.press(xpath, soon()); });
  }

  // Waits (bounded) until `count` callers are blocked in the queue.
  bool wait_callers(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue_.callers_waiting() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  FakeRunner runner_;
  JobQueue queue_{runner_, std::chrono::hours(1)};
};

TEST_F(JobQueueTest, ReadsWaitingTogetherShareOneLoad) {
  runner_.hold();
  auto press = press_async("//a");
  ASSERT_TRUE(runner_.wait_started(1));  // the press runs; the reads queue behind it
  std::vector<std::future<core::Result<PageRead>>> reads;
  for (int i = 0; i < 16; ++i) reads.push_back(read_async());
  ASSERT_TRUE(wait_callers(17));  // the press and all sixteen reads
  runner_.release();
  ASSERT_TRUE(press.get().has_value());
  for (auto& r : reads) {
    core::Result<PageRead> got = r.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "Status Connected Mode Eco");
  }
  ASSERT_EQ(runner_.jobs().size(), 2u);
  EXPECT_EQ(runner_.jobs()[1].kind, JobKind::kRead);
}

TEST_F(JobQueueTest, PressesAreNeverSharedAndRunInOrder) {
  runner_.hold();
  auto first = read_async();
  ASSERT_TRUE(runner_.wait_started(1));
  auto a = press_async("//a");
  ASSERT_TRUE(wait_callers(2));
  auto b = press_async("//b");
  ASSERT_TRUE(wait_callers(3));
  auto again = press_async("//a");
  ASSERT_TRUE(wait_callers(4));
  runner_.release();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_TRUE(again.get().has_value());
  std::vector<Job> jobs = runner_.jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[1].xpath, "//a");
  EXPECT_EQ(jobs[2].xpath, "//b");
  EXPECT_EQ(jobs[3].xpath, "//a");
}

TEST_F(JobQueueTest, ErrorsReachEveryCallerOfASharedRead) {
  runner_.hold();
  auto press = press_async("//a");
  ASSERT_TRUE(runner_.wait_started(1));
  auto r1 = read_async();
  auto r2 = read_async();
  ASSERT_TRUE(wait_callers(3));
  runner_.script({std::string(), core::fail("page load error net::ERR_CONNECTION_REFUSED")});
  runner_.release();
  EXPECT_TRUE(press.get().has_value());
  for (auto* r : {&r1, &r2}) {
    core::Result<PageRead> got = r->get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "page load error net::ERR_CONNECTION_REFUSED");
  }
  EXPECT_EQ(runner_.jobs().size(), 2u);
}

TEST_F(JobQueueTest, AJobWhoseDeadlinePassedInTheQueueNeverRuns) {
  runner_.hold();
  auto first = read_async();
  ASSERT_TRUE(runner_.wait_started(1));
  const auto start = std::chrono::steady_clock::now();
  auto late = std::async(std::launch::async,
                         [this, start] { return queue_.press("//a", start + 10ms); });
  ASSERT_TRUE(wait_callers(2));
  // Its deadline passes while the first job still runs.
  while (std::chrono::steady_clock::now() < start + 10ms) std::this_thread::yield();
  runner_.release();
  core::Status got = late.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), core::ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(got.error().text(), "job timed out while waiting for the jobs before it");
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

// A caller with a short bound queues a read; one with a long bound joins it
// while a press holds the queue. The read runs to the later bound, and the
// first caller is answered at its own.
TEST_F(JobQueueTest, ASharedReadRunsToTheLatestBoundOfItsCallers) {
  runner_.hold();
  auto press = press_async("//a");
  ASSERT_TRUE(runner_.wait_started(1));
  const auto short_bound = std::chrono::steady_clock::now() + 200ms;
  auto early = std::async(std::launch::async,
                          [this, short_bound] { return queue_.read(short_bound); });
  ASSERT_TRUE(wait_callers(2));
  const auto long_bound = soon();
  auto late = std::async(std::launch::async, [this, long_bound] { return queue_.read(long_bound); });
  // The early caller has its time-out while the press still holds the queue.
  core::Result<PageRead> timed_out = early.get();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), core::ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(timed_out.error().text(), "job timed out while waiting for the page read");
  EXPECT_GE(std::chrono::steady_clock::now(), short_bound);
  runner_.release();
  ASSERT_TRUE(press.get().has_value());
  core::Result<PageRead> read = late.get();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->text, "Status Connected Mode Eco");
  ASSERT_EQ(runner_.deadlines().size(), 2u);
  EXPECT_EQ(runner_.deadlines()[1], long_bound);
}

// A single caller whose read runs into its own bound gets the runner's own
// words for it, not the queue's.
TEST_F(JobQueueTest, AReadCutByItsOwnBoundKeepsTheRunnersError) {
  runner_.script({core::fail(core::Error("job timed out after 1s while loading http://box/wallbox",
                                         core::ErrorKind::kDeadlineExceeded))});
  runner_.hold();
  const auto bound = std::chrono::steady_clock::now() + 50ms;
  auto read = std::async(std::launch::async, [this, bound] { return queue_.read(bound); });
  ASSERT_TRUE(runner_.wait_started(1));
  while (std::chrono::steady_clock::now() < bound + 20ms) std::this_thread::yield();
  runner_.release();
  core::Result<PageRead> got = read.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "job timed out after 1s while loading http://box/wallbox");
}

// The runner's clean-up after a job (the browser's memory purge) may take a
// while; the caller has its answer before it, the next job starts after it.
TEST_F(JobQueueTest, TheCleanUpAfterAJobDoesNotHoldTheAnswer) {
  runner_.hold_after_answer();
  core::Result<PageRead> first = queue_.read(soon());  // returns while the clean-up is held
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(runner_.wait_after_answers(1));
  auto next = press_async("//a");
  ASSERT_TRUE(wait_callers(1));
  EXPECT_EQ(runner_.job_count(), 1u) << "the next job waits for the clean-up";
  runner_.release_after_answer();
  EXPECT_TRUE(next.get().has_value());
  EXPECT_EQ(runner_.job_count(), 2u);
}

TEST_F(JobQueueTest, StopLetsTheRunningJobFinishAndFailsTheWaitingOnes) {
  runner_.hold();
  auto running = press_async("//a");
  ASSERT_TRUE(runner_.wait_started(1));
  auto waiting = press_async("//b");
  ASSERT_TRUE(wait_callers(2));
  queue_.stop();
  core::Status dropped = waiting.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), core::ErrorKind::kCanceled);
  runner_.release();
  EXPECT_TRUE(running.get().has_value());
  EXPECT_TRUE(runner_.wait_closed(1));
  core::Result<PageRead> after = queue_.read(soon());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "the service is shutting down");
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

// The queue as the kept state sees it: what ran, in order, told before the
// caller has its answer; and the reads nobody waits for.
class JobQueueDoneTest : public ::testing::Test {
 protected:
  struct Done {
    JobKind kind;
    bool ok;
  };
  std::vector<Done> done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  bool wait_done(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_.size() >= count; });
  }
  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + 30s;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Done> done_;
  // Set by the test: queue a read from inside job_done after a press, as
  // the service does.
  std::atomic<bool> read_after_press_{false};
  FakeRunner runner_;
  JobQueue queue_{runner_, std::chrono::hours(1),
                  core::Error("job timed out", core::ErrorKind::kDeadlineExceeded),
                  [this](const Job& job, const core::Result<PageRead>& result) {
                    if (job.kind == JobKind::kPress && read_after_press_) {
                      queue_.read_if_idle(soon());
                    }
                    std::lock_guard lock(mu_);
                    done_.push_back({job.kind, result.has_value()});
                    cv_.notify_all();
                  }};
};

TEST_F(JobQueueDoneTest, IsToldOfEveryJobThatRanButNotOfOnesDropped) {
  runner_.script({std::string("page"), core::fail(core::Error("gone"))});
  ASSERT_TRUE(queue_.read(soon()).has_value());
  ASSERT_FALSE(queue_.press("//a", soon()).has_value());
  // Past its deadline before it starts, and a caller that has gone: neither runs.
  ASSERT_FALSE(queue_.press("//a", std::chrono::steady_clock::now() - 1s).has_value());
  ASSERT_FALSE(queue_.press("//a", soon(), [] { return false; }).has_value());
  ASSERT_TRUE(wait_done(2));
  ASSERT_EQ(done().size(), 2u);
  EXPECT_EQ(done()[0].kind, JobKind::kRead);
  EXPECT_TRUE(done()[0].ok);
  EXPECT_EQ(done()[1].kind, JobKind::kPress);
  EXPECT_FALSE(done()[1].ok);
}

TEST_F(JobQueueDoneTest, AReadIfIdleIsSkippedWhileAJobRunsOrWaits) {
  runner_.hold();
  auto press = std::async(std::launch::async, [this] { return queue_.press("//a", soon()); });
  ASSERT_TRUE(runner_.wait_started(1));
  EXPECT_FALSE(queue_.read_if_idle(soon())) << "a job runs";
  auto read = std::async(std::launch::async, [this] { return queue_.read(soon()); });
  while (queue_.callers_waiting() < 2) std::this_thread::yield();
  EXPECT_FALSE(queue_.read_if_idle(soon())) << "a job waits";
  runner_.release();
  ASSERT_TRUE(press.get().has_value());
  ASSERT_TRUE(read.get().has_value());
  ASSERT_TRUE(wait_done(2));

  // Idle: it queues a read nobody waits for; it runs and is told.
  EXPECT_TRUE(queue_.read_if_idle(soon()));
  ASSERT_TRUE(wait_done(3));
  EXPECT_EQ(done()[2].kind, JobKind::kRead);
  EXPECT_EQ(runner_.jobs().size(), 3u);
  EXPECT_EQ(queue_.callers_waiting(), 0);
}

TEST_F(JobQueueDoneTest, ACallerAfterAScheduledReadStartedGetsALoadOfItsOwn) {
  runner_.hold();
  auto press = std::async(std::launch::async, [this] { return queue_.press("//a", soon()); });
  ASSERT_TRUE(runner_.wait_started(1));
  runner_.release();
  ASSERT_TRUE(press.get().has_value());
  ASSERT_TRUE(wait_done(1));
  runner_.hold();
  ASSERT_TRUE(queue_.read_if_idle(soon()));
  ASSERT_TRUE(runner_.wait_started(2));
  // The read runs; a caller now queues a read of its own behind it.
  auto read = std::async(std::launch::async, [this] { return queue_.read(soon()); });
  while (queue_.callers_waiting() < 1) std::this_thread::yield();
  runner_.release();
  ASSERT_TRUE(read.get().has_value());
  EXPECT_EQ(runner_.jobs().size(), 3u);
}

TEST_F(JobQueueDoneTest, APressIsFollowedByOneRead) {
  read_after_press_ = true;
  ASSERT_TRUE(queue_.press("//a", soon()).has_value());
  ASSERT_TRUE(wait_done(2));
  ASSERT_EQ(runner_.jobs().size(), 2u);
  EXPECT_EQ(runner_.jobs()[0].kind, JobKind::kPress);
  EXPECT_EQ(runner_.jobs()[1].kind, JobKind::kRead);

  // Two presses queued at once: the read after the first is skipped (the
  // second waits), the one after the second runs.
  runner_.hold();
  auto first = std::async(std::launch::async, [this] { return queue_.press("//a", soon()); });
  ASSERT_TRUE(runner_.wait_started(3));
  auto second = std::async(std::launch::async, [this] { return queue_.press("//b", soon()); });
  while (queue_.callers_waiting() < 2) std::this_thread::yield();
  runner_.release();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  ASSERT_TRUE(wait_done(5));
  const std::vector<Job> jobs = runner_.jobs();
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[2].xpath, "//a");
  EXPECT_EQ(jobs[3].xpath, "//b");
  EXPECT_EQ(jobs[4].kind, JobKind::kRead);
}

TEST(JobQueueIdle, ClosesTheBrowserAfterTheIdleTimeOnce) {
  FakeRunner runner;
  JobQueue queue(runner, 20ms);
  ASSERT_TRUE(queue.read(std::chrono::steady_clock::now() + 30s).has_value());
  ASSERT_TRUE(runner.wait_closed(1));
  // Nothing more to close until a job has run again.
  EXPECT_EQ(runner.closes(), 1);
  ASSERT_TRUE(queue.read(std::chrono::steady_clock::now() + 30s).has_value());
  ASSERT_TRUE(runner.wait_closed(2));
}

}  // namespace
}  // namespace ladewartd
