/*
 * Checks both forms of pause against live, already ended and expiring scopes. The waits that must
 * be cut short ask for 24 hours, so a pause that ignored its scope would hang the test rather than
 * pass by luck. Error texts tell a canceled scope from one whose deadline passed.
 */
#include "browser/actions/pause.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace browser::actions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Pause, ZeroLengthInALiveScopeSucceeds) {
  core::Scope scope = core::Scope::background().child();
  EXPECT_TRUE(pause(scope, 0ns).has_value());
}

TEST(Pause, FullLengthSucceedsAfterAtLeastTheLength) {
  core::Scope scope = core::Scope::background().child();
  // Taken before the call and from the clock pause itself waits on, so the measured time cannot
  // fall below the length. With no upper bound, a slow machine still passes.
  const auto start = Clock::now();
  EXPECT_TRUE(pause(scope, 300ms).has_value());
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(Pause, EndedScopeFailsWithItsReasonWithoutWaiting) {
  core::Scope scope = core::Scope::background().child();
  scope.end();
  // A length no test run could sit out: only an immediate return passes.
  auto paused = pause(scope, std::chrono::hours(24));
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().text(), "context canceled");
  EXPECT_EQ(paused.error().kind(), core::ErrorKind::kCanceled);
}

TEST(Pause, ScopeEndingDuringThePauseCutsItShort) {
  core::Scope scope = core::Scope::background().child();
  // The thread ends its own copy of the scope, so this passes only if copies share their end
  // state. The jthread joins when the test returns.
  std::jthread ender([scope] {
    std::this_thread::sleep_for(100ms);  // lets the pause start; the result does not depend on it
    scope.end();
  });
  auto paused = pause(scope, std::chrono::hours(24));
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().text(), "context canceled");
}

TEST(Pause, DeadlineOfTheScopeIsItsReason) {
  core::Scope scope = core::Scope::background().child_with_deadline(Clock::now() + 50ms);
  auto paused = pause(scope, std::chrono::hours(24));
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().text(), "context deadline exceeded");
}

TEST(Pause, ActionFormPausesInTheScopeItIsGiven) {
  // Building the action does not wait; the scope arrives with the call.
  session::Action action = pause(0ns);
  EXPECT_TRUE(action(core::Scope::background().child()).has_value());
  core::Scope ended = core::Scope::background().child();
  ended.end();
  auto result = pause(std::chrono::hours(24))(ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
}

}  // namespace
}  // namespace browser::actions
