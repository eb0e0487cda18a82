/*
 * Guards one flag with a mutex; waiters recheck it under that lock, so a raise before the wait is
 * not missed.
 */
#include "core/signal.h"

namespace core {

void Signal::raise() {
  {
    MutexLock lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

// Wakes nobody: a waiter that has not yet rechecked the flag after a raise sleeps on if this gets
// in first.
void Signal::lower() {
  MutexLock lock(mu_);
  raised_ = false;
}

bool Signal::raised() const {
  MutexLock lock(mu_);
  return raised_;
}

void Signal::wait() const {
  MutexLock lock(mu_);
  cv_.wait(lock.unique(), [this] {
    mu_.assert_held();
    return raised_;
  });
}

bool Signal::wait_for(std::chrono::milliseconds bound) const {
  MutexLock lock(mu_);
  return cv_.wait_for(lock.unique(), bound, [this] {
    mu_.assert_held();
    return raised_;
  });
}

Status Signal::wait(const Scope& scope) const {
  MutexLock lock(mu_);
  if (scope.wait(cv_, lock.unique(), [this] {
        mu_.assert_held();
        return raised_;
      })) {
    return {};
  }
  return fail(scope.reason());
}

}  // namespace core
