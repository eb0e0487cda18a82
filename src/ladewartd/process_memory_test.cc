#include "ladewartd/process_memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

namespace ladewartd {
namespace {

// Waits until the child has exited, without reaping it (WNOWAIT).
bool eventually_zombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

TEST(ProcessFigures, OfThisProcess) {
  ProcessFigures figures = figures_of_self();
  EXPECT_GT(figures.resident_bytes, 0u);
  EXPECT_GE(figures.virtual_bytes, figures.resident_bytes);
  EXPECT_GT(figures.open_fds, 2u);  // at least the three standard streams
  EXPECT_GE(figures.max_fds, figures.open_fds);
  // Started after 2020 and not in the future.
  EXPECT_GT(figures.start_time_seconds, 1.5e9);
  EXPECT_LE(figures.start_time_seconds, static_cast<double>(std::time(nullptr)) + 1);
}

TEST(ResidentBytes, OfThisProcessAndItsGroup) {
  EXPECT_GT(resident_bytes_of_self(), 0u);
  // The test's own group includes at least this process.
  EXPECT_GE(resident_bytes_of_group(::getpgrp()), resident_bytes_of_self() / 2);
  EXPECT_EQ(resident_bytes_of_group(0), 0u);
}

TEST(ProcessRunning, TellsAZombieFromALiveProcess) {
  EXPECT_TRUE(process_running(::getpid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not reaped yet: a zombie once it has exited.
  EXPECT_TRUE(eventually_zombie(child));
  EXPECT_FALSE(process_running(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_running(child));
}

}  // namespace
}  // namespace ladewartd
