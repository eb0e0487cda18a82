#include "browser/actions/pause.h"

#include <condition_variable>

#include "core/mutex.h"
#include "core/trace.h"

namespace browser::actions {

core::Status pause(const core::Scope& scope, std::chrono::nanoseconds length) {
  if (scope.ended()) return core::fail(scope.reason());
  if (length <= std::chrono::nanoseconds::zero()) return {};
  // The "timer" is the deadline of a condition-variable wait that the scope's
  // stop token can cut short: no thread is started, so nothing outlives an
  // early return. The predicate never holds, so only the deadline or the
  // scope's end can wake it (spurious wake-ups just wait again).
  core::Mutex mu;
  std::condition_variable_any cv;
  core::MutexLock lock(mu);
  cv.wait_until(lock.unique(), scope.token(), std::chrono::steady_clock::now() + length,
                [] { return false; });
  if (scope.ended()) return core::fail(scope.reason());
  return {};
}

session::Action pause(std::chrono::nanoseconds length) {
  return [length](const core::Scope& scope) {
    core::Status done = pause(scope, length);
    if (done) core::trace::phase("pause done");
    return done;
  };
}

}  // namespace browser::actions
