#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

namespace internal {
struct ScopeState;
}

class DeadlineHold;

// A cancellable context. Every browser operation takes a Scope and ends when
// it ends. Scopes form a tree: ending one ends every scope below it, with the
// same end reason. A scope may carry a deadline (it then ends by itself with
// "context deadline exceeded", or the reason given) and one value, which
// every scope below it can find with find<T>() (the page scope is found that
// way by the actions). All deadlines of the process are kept by one timer
// thread, so a deadline costs no thread of its own.
//
// A Scope is a cheap shared handle; copies refer to the same scope. All
// members are safe to call from any thread. The scope's state lives as long
// as any handle to it or to a scope below it.
class Scope {
 public:
  // The process-wide root: never ends, no deadline, no value.
  static Scope background();

  // A child that ends when this scope ends or when end() is called on it.
  Scope child() const;
  // A child that additionally ends by itself at `deadline`, with `reason`
  // (which should have ErrorKind::kDeadlineExceeded so that callers can tell a
  // time bound from a cancel).
  Scope child_with_deadline(std::chrono::steady_clock::time_point deadline,
                            Error reason = Error::deadline_exceeded()) const;
  // A child carrying `value`, which find<T>() on it and below returns.
  template <class T>
  Scope child_with_value(std::shared_ptr<T> value) const {
    return make_child(std::nullopt, std::nullopt, std::type_index(typeid(T)), std::move(value));
  }

  // Ends the scope with "context canceled". Harmless when already ended.
  void end() const;
  bool ended() const;
  // The end reason; "context canceled" if asked before the scope has ended
  // (callers ask only after a wait returned because of the end).
  Error reason() const;
  // Stops when the scope ends; for std::condition_variable_any waits and for
  // BlockingQueue.
  std::stop_token token() const;

  // Waits until `pred` holds or the scope ends; true when `pred` holds.
  // `lock` must hold the mutex that guards what `pred` reads, and whoever
  // changes it must notify `cv`.
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  // Blocks until the scope has ended.
  void wait_ended() const;

  // Keeps the deadlines of this scope and of the scopes above it from ending
  // them while the hold lives: for a step that must not be cut in half, such
  // as a mouse press whose release must follow. A deadline that passes
  // meanwhile ends its scope when the last hold goes, or kMaxDeadlineHold
  // after it passed, whichever is first. Other ends are not held off.
  [[nodiscard]] DeadlineHold hold_deadline() const;
  static constexpr std::chrono::milliseconds kMaxDeadlineHold{2000};

  // The nearest value of type T on the way up, or null.
  template <class T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(find_value(std::type_index(typeid(T))));
  }

 private:
  explicit Scope(std::shared_ptr<internal::ScopeState> state) : state_(std::move(state)) {}
  Scope make_child(std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::optional<Error> deadline_reason, std::optional<std::type_index> type,
                   std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_value(std::type_index type) const;

  std::shared_ptr<internal::ScopeState> state_;
};

// See Scope::hold_deadline. Movable; releases on destruction.
class DeadlineHold {
 public:
  DeadlineHold() = default;
  DeadlineHold(DeadlineHold&& other) noexcept : held_(std::move(other.held_)) {
    other.held_.clear();
  }
  DeadlineHold& operator=(DeadlineHold&& other) noexcept;
  DeadlineHold(const DeadlineHold&) = delete;
  DeadlineHold& operator=(const DeadlineHold&) = delete;
  ~DeadlineHold() { release(); }

  // Lets go now; a deadline that passed meanwhile ends its scope.
  void release();

 private:
  friend class Scope;
  std::vector<std::shared_ptr<internal::ScopeState>> held_;  // scopes with a deadline
};

}  // namespace core
