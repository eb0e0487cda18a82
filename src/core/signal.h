#pragma once

#include <chrono>
#include <condition_variable>
#include "core/error.h"
#include "core/mutex.h"
#include "core/scope.h"

namespace core {

// A flag that threads can wait for: raised, and possibly lowered again.
// `browser_gone` is one (raised from the start, lowered by a launch, raised
// for good by the exit watcher); the lost-connection signal is another
// (raised once). Safe from any thread.
class Signal {
 public:
  explicit Signal(bool raised = false) : raised_(raised) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void raise();
  void lower();
  bool raised() const;
  // Blocks until raised.
  void wait() const;
  // Blocks until raised or `bound` has passed; whether it was raised.
  bool wait_for(std::chrono::milliseconds bound) const;
  // Blocks until raised or the scope ends; the scope's reason in that case.
  Status wait(const Scope& scope) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool raised_ GUARDED_BY(mu_);
};

}  // namespace core
