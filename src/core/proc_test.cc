/*
 * Checks the reading of /proc at three levels: fixed lines given to the parser, the stat of the
 * test process itself, and the listing of a process group. The last uses a forked child that is
 * listed twice, once alive and once killed but not yet reaped.
 */
#include "core/proc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace core {
namespace {

TEST(ParseProcStat, FindsStateGroupStartAndResidentPages) {
  struct Case {
    const char* name;
    const char* line;
    bool parses;
    pid_t pgrp = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t rss_pages = 0;
  };
  // In the plain line S is field 3, so the first 4242 after it is field 5, the 100 before 500000
  // is field 22 and 1234 is field 24.
  const Case cases[] = {
      {"plain",
       "4242 (chromium) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 7 0 100 500000 1234 "
       "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n",
       true, 4242, 100, 1234},
      {"name with spaces and parens",
       "77 (a) b (c) S 1 70 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9 55 0\n", true, 70, 9, 55},
      {"ends right after the resident pages", "77 (a) S 1 70 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9 55",
       true, 70, 9, 55},
      {"cut short", "77 (a) S 1 70 70 0", false},
      {"cut short before the resident pages",
       "77 (a) S 1 70 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9", false},
      {"no name", "77 a S 1 70", false},
      {"garbage group", "77 (a) S 1 x 70 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 9 55 0", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProcStat> stat = parse_proc_stat(c.line);
    // A wrong outcome ends the whole test here, so later cases are not tried.
    ASSERT_EQ(stat.has_value(), c.parses);
    if (!stat) continue;
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->pgrp, c.pgrp);
    EXPECT_EQ(stat->start_ticks, c.start_ticks);
    EXPECT_EQ(stat->rss_pages, c.rss_pages);
  }
}

TEST(ParseProcStat, ReadsTheCpuTimesAndTheVirtualSize) {
  std::optional<ProcStat> stat = parse_proc_stat(
      "4242 (chromium) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 7 0 100 500000 1234 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->user_ticks, 5u);
  EXPECT_EQ(stat->system_ticks, 3u);
  EXPECT_EQ(stat->virtual_bytes, 500000u);
}

TEST(ReadProcStat, ReadsThisProcessByNameAndByNumber) {
  std::optional<ProcStat> self = read_proc_stat("self");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_GT(self->rss_pages, 0u);
  std::optional<ProcStat> by_pid = read_proc_stat(::getpid());
  ASSERT_TRUE(by_pid.has_value());
  // The start time stays fixed for the life of a process, so two reads at different moments can be
  // compared exactly.
  EXPECT_EQ(by_pid->start_ticks, self->start_ticks);
  EXPECT_FALSE(read_proc_stat(pid_t{0}).has_value());
}

TEST(GroupMembers, ListsTheLiveMembersOnly) {
  // A child in a group of its own, then dead and not reaped: a zombie is no
  // member any more.
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  // Also keeps a failed fork from reaching the kill below, where -1 would signal every process
  // this one may signal.
  ASSERT_GT(child, 0);
  ::setpgid(child, child);  // either side may win the race; both set the same
  // The parent's own setpgid has returned by now, so the group exists even if the child has not
  // run yet.
  std::vector<pid_t> members = group_members(child);
  EXPECT_EQ(members, std::vector<pid_t>{child});
  ::kill(child, SIGKILL);
  siginfo_t info{};
  // Waits until the child has really exited, since kill does not, while WNOWAIT leaves it a zombie
  // for the next listing to meet.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(group_members(child).empty());
  ::waitpid(child, nullptr, 0);

  std::vector<pid_t> own = group_members(::getpgrp());
  // Looks for this process only, because the group may have other members, such as whatever
  // started the test.
  EXPECT_NE(std::find(own.begin(), own.end(), ::getpid()), own.end());
  EXPECT_TRUE(group_members(0).empty());
}

}  // namespace
}  // namespace core
