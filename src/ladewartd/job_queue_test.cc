/*
 * Drives a JobQueue from several threads against a fake runner that can hold its jobs. Most tests
 * hold the runner, wait until a first job has started, queue more behind it and wait until those
 * callers are counted before they go on. Without these waits the thread scheduler would decide
 * which job comes first or whether reads meet in the queue, and the results would vary from run to
 * run.
 */
#include "ladewartd/job_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "ladewartd/fake_runner.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

class JobQueueTest : public ::testing::Test {
 protected:
  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + 30s;
  }
  std::future<core::Result<PageRead>> read_async() {
    // The async policy forces a thread per caller; a deferred call would not start before get(),
    // and wait_callers() would never count it.
    return std::async(std::launch::async, [this] { return queue_.read(soon()); });
  }
  std::future<core::Status> press_async(std::string xpath) {
    return std::async(std::launch::async,
                      [this, xpath] { return queue_.press(xpath, soon()); });
  }

  // Waits (bounded) until `count` callers are blocked in the queue.
  bool wait_callers(int count) {
    // The bound turns a caller that never arrives into a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue_.callers_waiting() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Declared before the queue, which refers to it and so must be destroyed first. The idle time of
  // an hour keeps idle closing out of these tests.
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
  // Seventeen callers but two jobs: the press at index 0 and the one shared read at 1.
  ASSERT_EQ(runner_.jobs().size(), 2u);
  EXPECT_EQ(runner_.jobs()[1].kind, JobKind::kRead);
}

TEST_F(JobQueueTest, PressesAreNeverSharedAndRunInOrder) {
  runner_.hold();
  auto first = read_async();
  ASSERT_TRUE(runner_.wait_started(1));
  auto a = press_async("//a");
  // Each press is counted before the next is sent, which fixes their order; the count includes the
  // caller of the held read, so it goes 2, 3, 4.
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
  // One outcome per job, in order: a success for the held press, then the failure that both
  // readers must get.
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
  // The deadline counts from `start`, taken before the thread exists, so the loop below can tell
  // that it has passed.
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

TEST_F(JobQueueTest, StopLetsTheRunningJobFinishAndFailsTheWaitingOnes) {
  runner_.hold();
  auto running = press_async("//a");
  ASSERT_TRUE(runner_.wait_started(1));
  auto waiting = press_async("//b");
  ASSERT_TRUE(wait_callers(2));
  queue_.stop();
  // Answered while the first press is still held: a waiting job fails at the stop itself, not once
  // the running one ends.
  core::Status dropped = waiting.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), core::ErrorKind::kCanceled);
  runner_.release();
  EXPECT_TRUE(running.get().has_value());
  EXPECT_TRUE(runner_.wait_closed(1));
  core::Result<PageRead> after = queue_.read(soon());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "the service is shutting down");
  // Neither the dropped press nor the read after the stop reached the runner.
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

TEST(JobQueueIdle, ClosesTheBrowserAfterTheIdleTimeOnce) {
  FakeRunner runner;
  JobQueue queue(runner, 20ms);
  ASSERT_TRUE(queue.read(std::chrono::steady_clock::now() + 30s).has_value());
  ASSERT_TRUE(runner.wait_closed(1));
  // Nothing more to close until a job has run again.
  EXPECT_EQ(runner.closes(), 1);
  // A second job makes the browser due for closing again, so the count goes from 1 to 2.
  ASSERT_TRUE(queue.read(std::chrono::steady_clock::now() + 30s).has_value());
  ASSERT_TRUE(runner.wait_closed(2));
}

}  // namespace
}  // namespace ladewartd
