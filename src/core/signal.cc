#include "core/signal.h"

namespace core {

void Signal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

void Signal::lower() {
  std::lock_guard lock(mu_);
  raised_ = false;
}

bool Signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Signal::wait_for(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return raised_; });
}

Status Signal::wait(const Scope& scope) const {
  std::unique_lock lock(mu_);
  if (scope.wait(cv_, lock, [this] { return raised_; })) return {};
  return fail(scope.reason());
}

}  // namespace core
