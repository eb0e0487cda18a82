/*
 * Runs BlockingQueue with real threads and a scope for each queue, covering order, waiting on both
 * sides, waking and the unbounded mode. The scope is what frees a blocked call: once it ends, put
 * or take returns an error holding the scope's reason.
 */
#include "core/blocking_queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(BlockingQueue, KeepsOrderAndLosesNothingUnderContention) {
  BlockingQueue<int> queue(2);  // small: producers must wait for room
  Scope scope = Scope::background().child();
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.put(p * kPerProducer + i, scope));
    });
  }
  // Starting at -1 lets value 0, the first item of producer 0, pass the strict comparison below.
  std::vector<int> last(3, -1);
  long long sum = 0;
  for (int n = 0; n < 3 * kPerProducer; ++n) {
    Result<int> item = queue.take(scope);
    ASSERT_TRUE(item);
    // The value carries its origin: 4001 / 2000 gives producer 2, and its i was 1.
    int producer = *item / kPerProducer;
    EXPECT_GT(*item, last[producer]) << "items of one producer overtook each other";
    last[producer] = *item;
    sum += *item;
  }
  for (auto& t : producers) t.join();
  // The values put are 0 to 5999, once each, so the sum must be 6000 * 5999 / 2 = 17997000.
  long long n = 3 * kPerProducer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(BlockingQueue, TakeOnAnEmptyQueueEndsWithTheScopeReason) {
  BlockingQueue<int> queue(1);
  Scope scope = Scope::background().child();
  // No sleep is needed: take fails alike whether the scope ends before or during its wait.
  std::thread ender([scope] { scope.end(); });
  Result<int> item = queue.take(scope);
  ender.join();
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().text(), "context canceled");
}

TEST(BlockingQueue, PutOnAFullQueueEndsWithTheScopeReason) {
  BlockingQueue<int> queue(1);
  Scope scope = Scope::background().child();
  ASSERT_TRUE(queue.put(1, scope));
  std::thread ender([scope] { scope.end(); });
  Status put = queue.put(2, scope);
  ender.join();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(queue.size(), 1u);
}

TEST(BlockingQueue, UnboundedQueueNeverMakesTheProducerWait) {
  BlockingQueue<int> queue(0);
  Scope scope = Scope::background().child();
  // Nothing takes here, so a put that waited for room would hang the test.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(queue.put(i, scope));
  EXPECT_EQ(queue.size(), 10000u);
}

TEST(BlockingQueue, AWaitingTakerIsWokenByAPut) {
  // Thread timing decides whether take waits or finds the item already there; many rounds give
  // both a chance.
  for (int round = 0; round < 200; ++round) {
    BlockingQueue<int> queue(1);
    Scope scope = Scope::background().child();
    std::thread producer([&] { ASSERT_TRUE(queue.put(round, scope)); });
    Result<int> item = queue.take(scope);
    producer.join();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, round);
  }
}

}  // namespace
}  // namespace core
