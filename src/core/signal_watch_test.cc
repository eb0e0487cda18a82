#include "core/signal_watch.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace core {
namespace {

// Each case runs in a child process of its own (a death test): signals are
// process-wide, and the child has one thread only, as main has when it
// builds the watch.

TEST(SignalWatchDeathTest, ASignalReachesTheCallbackInsteadOfEndingTheProcess) {
  EXPECT_EXIT(
      {
        SignalWatch watch({SIGTERM, SIGHUP}, [](int signal) { std::_Exit(40 + signal); });
        ::kill(::getpid(), SIGTERM);
        ::pause();
      },
      ::testing::ExitedWithCode(40 + SIGTERM), "");
}

// nohup sets SIGHUP to be ignored: it must stay ignored, not be taken.
TEST(SignalWatchDeathTest, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        SignalWatch watch({SIGTERM, SIGHUP}, [](int signal) { std::_Exit(40 + signal); });
        if (watch.watches(SIGHUP) || !watch.watches(SIGTERM)) std::_Exit(2);
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        ::pause();
      },
      ::testing::ExitedWithCode(40 + SIGTERM), "");
}

TEST(SignalWatchDeathTest, DieBySignalEndsTheProcessByThatSignal) {
  EXPECT_EXIT(
      {
        SignalWatch watch({SIGTERM}, [](int signal) { die_by_signal(signal); });
        ::kill(::getpid(), SIGTERM);
        ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalWatch, DestructorJoinsWithoutASignal) {
  SignalWatch watch({SIGUSR2}, [](int) {});
  EXPECT_TRUE(watch.watches(SIGUSR2));
}

}  // namespace
}  // namespace core
