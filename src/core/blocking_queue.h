#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"
#include "core/scope.h"

namespace core {

// A FIFO queue between threads that never drops an item: put() waits while
// the queue is full, take() while it is empty, and both give up when the
// given stop token (usually a scope's) stops. A capacity of 0 means
// unbounded: put() then never waits.
// Any number of producers and consumers; safe from any thread.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False (and the item dropped by the caller's choice) when `stop` stopped
  // before there was room.
  bool put(T item, std::stop_token stop) {
    {
      MutexLock lock(mu_);
      if (!not_full_.wait(lock.unique(), stop, [this] {
            mu_.assert_held();
            return has_room();
          })) {
        return false;
      }
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // The oldest item, or nullopt when `stop` stopped while the queue was empty.
  std::optional<T> take(std::stop_token stop) {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      if (!not_empty_.wait(lock.unique(), stop, [this] {
            mu_.assert_held();
            return !items_.empty();
          })) {
        return std::nullopt;
      }
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return item;
  }

  Status put(T item, const Scope& scope) {
    if (put(std::move(item), scope.token())) return {};
    return fail(scope.reason());
  }

  Result<T> take(const Scope& scope) {
    std::optional<T> item = take(scope.token());
    if (!item) return fail(scope.reason());
    return std::move(*item);
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  bool has_room() const REQUIRES(mu_) { return capacity_ == 0 || items_.size() < capacity_; }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace core
