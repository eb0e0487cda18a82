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

TEST(ParseProcStat, FindsGroupAndResidentPages) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::pair<pid_t, std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"plain",
       "4242 (chromium) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 7 0 100 500000 1234 "
       "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n",
       std::pair<pid_t, std::uint64_t>{4242, 1234}},
      {"name with spaces and parens",
       "77 (a) b (c) S 1 70 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9 55 0\n",
       std::pair<pid_t, std::uint64_t>{70, 55}},
      {"cut short", "77 (a) S 1 70 70 0", std::nullopt},
      {"no name", "77 a S 1 70", std::nullopt},
      {"garbage group", "77 (a) S 1 x 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9 55 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProcStat> stat = parse_proc_stat(c.line);
    ASSERT_EQ(stat.has_value(), c.expected.has_value());
    if (stat) {
      EXPECT_EQ(stat->pgrp, c.expected->first);
      EXPECT_EQ(stat->rss_pages, c.expected->second);
      EXPECT_EQ(stat->state, 'S');
    }
  }
}

TEST(ParseProcStat, ReadsTheCpuTimesTheStartAndTheVirtualSize) {
  std::optional<ProcStat> stat = parse_proc_stat(
      "4242 (chromium) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 7 0 100 500000 1234 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->user_ticks, 5u);
  EXPECT_EQ(stat->system_ticks, 3u);
  EXPECT_EQ(stat->start_ticks, 100u);
  EXPECT_EQ(stat->virtual_bytes, 500000u);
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
