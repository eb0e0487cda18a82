/*
 * Checks how scopes end, by end(), by a deadline or through a parent, and which reason they then
 * report. Further tests cover holds on deadlines, the lookup of values and waits that race with an
 * end on another thread. Most scopes hang directly below the background root, which is never
 * ended, so the tests stay independent although they share it and the one timer thread. Timed
 * tests wait for the end itself where they can, not for a fixed sleep.
 */
#include "core/scope.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Scope, EndingAScopeEndsEveryScopeBelowItWithTheSameReason) {
  Scope parent = Scope::background().child();
  Scope child = parent.child();
  Scope grandchild = child.child();
  // Shares only the root with parent, so it shows that an end does not travel upwards and down
  // again.
  Scope sibling = Scope::background().child();
  parent.end();
  EXPECT_TRUE(child.ended());
  EXPECT_TRUE(grandchild.ended());
  EXPECT_FALSE(sibling.ended());
  EXPECT_EQ(grandchild.reason().text(), "context canceled");
  EXPECT_EQ(grandchild.reason().kind(), ErrorKind::kCanceled);
}

TEST(Scope, EndingAChildLeavesTheParentRunning) {
  Scope parent = Scope::background().child();
  Scope child = parent.child();
  child.end();
  child.end();  // harmless twice
  EXPECT_TRUE(child.ended());
  EXPECT_FALSE(parent.ended());
}

TEST(Scope, AChildOfAnEndedScopeIsBornEnded) {
  Scope parent = Scope::background().child();
  parent.end();
  // The link to the parent runs during construction here, as the parent has already stopped, so
  // the child is ended before it is returned.
  Scope child = parent.child();
  EXPECT_TRUE(child.ended());
  EXPECT_EQ(child.reason().text(), "context canceled");
}

TEST(Scope, DeadlineEndsTheScopeAndItsChildrenWithDeadlineExceeded) {
  Scope scope = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 20ms);
  Scope below = scope.child();
  // Waiting on the lower scope shows that the end came down the tree. The upper scope's reason is
  // set before its children are told, so both can be read afterwards.
  below.wait_ended();
  EXPECT_EQ(scope.reason().text(), "context deadline exceeded");
  EXPECT_EQ(below.reason().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Scope, EndBeforeTheDeadlineKeepsCanceledAsTheReason) {
  // An hour is far enough off that the timer cannot end the scope first.
  Scope scope = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 1h);
  scope.end();
  EXPECT_EQ(scope.reason().text(), "context canceled");
}

TEST(Scope, DeadlineEndsWithTheReasonGiven) {
  Scope scope = Scope::background().child_with_deadline(
      std::chrono::steady_clock::now() + 10ms,
      Error("job timed out after 5s", ErrorKind::kDeadlineExceeded));
  Scope below = scope.child();
  below.wait_ended();
  EXPECT_EQ(below.reason().text(), "job timed out after 5s");
  EXPECT_EQ(below.reason().kind(), ErrorKind::kDeadlineExceeded);
}

// Deadlines share one timer: many scopes with deadlines must not each cost a
// thread, and scopes that go away must leave no work behind.
TEST(Scope, ManyDeadlinesShareOneTimer) {
  // Counts the entries of /proc/self/task, one per thread, leaving out "." and "..". Gives 0 when
  // the directory cannot be opened.
  auto threads = [] {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
      ::closedir(dir);
    }
    return n;
  };
  // The timer thread itself starts with the first deadline.
  Scope first = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 1h);
  const int before = threads();
  std::vector<Scope> scopes;
  for (int i = 0; i < 200; ++i) {
    scopes.push_back(
        Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 1h));
  }
  EXPECT_EQ(threads(), before);
  // Added last but due first: the timer is sleeping towards a deadline an hour away and must wake
  // to take this one before the others.
  Scope soon = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 5ms);
  soon.wait_ended();
  EXPECT_EQ(soon.reason().kind(), ErrorKind::kDeadlineExceeded);
  for (const Scope& s : scopes) EXPECT_FALSE(s.ended());
}

// A held deadline (a click between its press and its release) ends the scope
// when the hold goes, not while it is held.
TEST(Scope, AHeldDeadlineEndsTheScopeWhenTheHoldGoes) {
  Scope root = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 20ms);
  Scope page = root.child();
  // The page has no deadline of its own; the hold walks up and takes hold of the root's.
  DeadlineHold hold = page.hold_deadline();
  // Well past the deadline, still running.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Serves as a 200 ms pause, since the predicate below never holds. That is past the 20 ms
  // deadline but well short of kMaxDeadlineHold, after which the root would end despite the hold.
  Scope wait = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 200ms);
  wait.wait(cv, lock, [] { return false; });
  EXPECT_FALSE(page.ended());
  hold.release();
  // No wait is needed: release() ends the root on this thread, and the page with it, before it
  // returns.
  EXPECT_TRUE(page.ended());
  EXPECT_EQ(page.reason().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Scope, AHoldDoesNotKeepOffOtherEndsNorOutlastItsLimit) {
  Scope root = Scope::background().child_with_deadline(std::chrono::steady_clock::now() + 1h);
  // The temporary child may go at once, because the hold keeps the root's state, the one with the
  // deadline.
  DeadlineHold hold = root.child().hold_deadline();
  root.end();
  EXPECT_EQ(root.reason().text(), "context canceled");

  const auto start = std::chrono::steady_clock::now();
  Scope bounded = Scope::background().child_with_deadline(start + 10ms);
  DeadlineHold forever = bounded.hold_deadline();
  bounded.wait_ended();
  // The deadline passes at 10 ms and the forced end comes 2000 ms after that, so about 2010 ms
  // have gone by. The hold is still alive at this point.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Scope::kMaxDeadlineHold);
  EXPECT_EQ(bounded.reason().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Scope, ValuesAreFoundFromBelowButNotFromAbove) {
  Scope root = Scope::background().child();
  auto value = std::make_shared<int>(42);
  Scope carrying = root.child_with_value(value);
  Scope below = carrying.child().child();
  ASSERT_NE(below.find<int>(), nullptr);
  EXPECT_EQ(*below.find<int>(), 42);
  EXPECT_EQ(root.find<int>(), nullptr);
  // The type must match exactly; the int is not converted.
  EXPECT_EQ(below.find<double>(), nullptr);
}

// A waiter must wake when the scope ends on another thread, however the two
// interleave; a lost wake-up shows as a hung test.
TEST(Scope, WaitEndsWhenTheScopeEndsOnAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    Scope scope = Scope::background().child();
    std::mutex mu;
    std::condition_variable_any cv;
    // The thread has its own copy of the handle. Its end may come before the wait below starts or
    // during it, and the rounds give both orders a chance.
    std::thread ender([scope] { scope.end(); });
    std::unique_lock lock(mu);
    EXPECT_FALSE(scope.wait(cv, lock, [] { return false; }));
    lock.unlock();
    ender.join();
  }
}

TEST(Scope, WaitReturnsTrueWhenTheConditionComesFirst) {
  for (int round = 0; round < 200; ++round) {
    Scope scope = Scope::background().child();
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
    std::thread setter([&] {
      {
        // The waiter checks ready under the same mutex, so the change cannot fall between its
        // check and its sleep and be missed.
        std::lock_guard lock(mu);
        ready = true;
      }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // If the setter was faster, the predicate already holds and the wait returns without sleeping.
    EXPECT_TRUE(scope.wait(cv, lock, [&] { return ready; }));
    lock.unlock();
    setter.join();
  }
}

TEST(Scope, ConcurrentEndsOfParentAndChildAreSafe) {
  for (int round = 0; round < 100; ++round) {
    Scope parent = Scope::background().child();
    std::vector<Scope> children;
    for (int i = 0; i < 8; ++i) children.push_back(parent.child());
    std::vector<std::thread> threads;
    for (auto& c : children) threads.emplace_back([c] { c.end(); });
    threads.emplace_back([parent] { parent.end(); });
    for (auto& t : threads) t.join();
    // Each child may be ended by its own thread or through the parent, but both give the same
    // reason, so the result does not depend on the order. All threads are joined first, so every
    // end is complete.
    for (auto& c : children) EXPECT_EQ(c.reason().text(), "context canceled");
  }
}

}  // namespace
}  // namespace core
