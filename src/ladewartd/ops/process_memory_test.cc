#include "ladewartd/ops/process_memory.h"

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

TEST(ProportionalBytes, ReadsPssFromSmapsRollup) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"a real rollup",
       "55d0c8a2b000-7ffd1a7f4000 ---p 00000000 00:00 0                          [rollup]\n"
       "Rss:              301216 kB\nPss:              120507 kB\nPss_Dirty:         98232 kB\n"
       "Pss_Anon:          97000 kB\nShared_Clean:     190000 kB\n",
       std::uint64_t{120507} * 1024},
      {"Pss first", "Pss: 7 kB\n", std::uint64_t{7} * 1024},
      {"only the other Pss lines", "Rss: 9 kB\nPss_Anon: 3 kB\nPss_File: 4 kB\n", std::nullopt},
      {"no unit", "Pss: 7\n", std::nullopt},
      {"not a number", "Pss: x kB\n", std::nullopt},
      {"empty (the process is gone)", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pss(c.text), c.bytes);
  }
  // This test's own group holds at least some of this process's pages.
  EXPECT_GT(proportional_bytes_of_group(::getpgrp()), 0u);
  EXPECT_EQ(proportional_bytes_of_group(0), 0u);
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
