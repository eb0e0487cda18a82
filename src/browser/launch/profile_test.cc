/*
 * Tests the sweep of stale profile directories and the removal of a single profile against real
 * files in temporary directories. Each tree is built on disk, the function under test runs, and
 * the file system is read again to see what is left. Directories that symbolic links point to hold
 * a file whose content is checked afterwards, which shows that no link was followed. Cases that
 * need special rights skip their test when the system refuses them.
 */
#include "browser/launch/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "browser/launch/test_files.h"

namespace browser::launch {
namespace {

using testing::TempDir;
using testing::write_file;

// A pid that belonged to a process of ours which has exited and been reaped.
pid_t gone_pid() {
  pid_t pid = fork();
  // _exit leaves the child at once, without running the exit handlers or flushing the stdio
  // buffers it inherited from the test process.
  if (pid == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an exited child stays a zombie whose pid still counts as existing, so the
  // sweep could take it for a live run.
  waitpid(pid, &status, 0);
  return pid;
}

TEST(SweepStaleProfiles, RemovesOnlyProfilesOfGoneRunsOwnedByUs) {
  TempDir root;
  TempDir outside;  // what symbolic links point to; must stay untouched
  write_file(outside / "precious", "keep me", 0644);
  const std::string dead = std::to_string(gone_pid());
  const std::string alive = std::to_string(getppid());
  const std::string self = std::to_string(getpid());

  enum class Kind { kDirectory, kFile, kLinkToDirectory, kForeignDirectory };
  struct Case {
    std::string name;
    Kind kind;
    bool swept;
  };
  // The last number must fit 32 unsigned bits: 4294967295 is swept, 4294967296 is not. A plain 0
  // is accepted there, but a leading zero as in "-01" is not.
  const Case cases[] = {
      {"ladewart-" + dead + "-12345", Kind::kDirectory, true},
      {"ladewart-" + dead + "-0", Kind::kDirectory, true},
      {"ladewart-" + dead + "-4294967295", Kind::kDirectory, true},
      {"ladewart-" + alive + "-1", Kind::kDirectory, false},
      {"ladewart-" + self + "-1", Kind::kDirectory, false},
      {"ladewart-1-1", Kind::kDirectory, false},  // init: always alive
      {"chromium-" + dead + "-1", Kind::kDirectory, false},
      {"Ladewart-" + dead + "-1", Kind::kDirectory, false},
      {"ladewart" + dead + "-1", Kind::kDirectory, false},
      {"ladewart-" + dead, Kind::kDirectory, false},
      {"ladewart-" + dead + "-", Kind::kDirectory, false},
      {"ladewart--1", Kind::kDirectory, false},
      {"ladewart-abc-1", Kind::kDirectory, false},
      {"ladewart-" + dead + "-x1", Kind::kDirectory, false},
      {"ladewart-" + dead + "-12x", Kind::kDirectory, false},
      {"ladewart-" + dead + "-12-3", Kind::kDirectory, false},
      {"ladewart-" + dead + "-12 ", Kind::kDirectory, false},
      {"ladewart-" + dead + "-4294967296", Kind::kDirectory, false},
      {"ladewart-0" + dead + "-1", Kind::kDirectory, false},
      {"ladewart-+" + dead + "-1", Kind::kDirectory, false},
      {"ladewart-" + dead + "-01", Kind::kDirectory, false},
      {"ladewart-0-1", Kind::kDirectory, false},
      {"ladewart-" + dead + "-7", Kind::kLinkToDirectory, false},
      {"ladewart-" + dead + "-8", Kind::kFile, false},
      {"ladewart-" + dead + "-9", Kind::kForeignDirectory, false},
  };
  for (const Case& c : cases) {
    const std::string path = root / c.name;
    switch (c.kind) {
      case Kind::kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << c.name;
        break;
      case Kind::kFile:
        write_file(path, "", 0600);
        break;
      case Kind::kLinkToDirectory:
        ASSERT_EQ(symlink(outside.path().c_str(), path.c_str()), 0);
        break;
      case Kind::kForeignDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        // Changing the owner needs privileges. GTEST_SKIP returns from the test body, so the sweep
        // and the checks below run only where chown succeeds.
        if (chown(path.c_str(), 65534, 65534) != 0) {
          GTEST_SKIP() << "cannot give a directory to another user here (not root)";
        }
        break;
    }
  }
  // Inside a stale profile: a link to the outside directory. Removing the
  // profile removes the link, never what it points to.
  const std::string stale = root / ("ladewart-" + dead + "-12345");
  ASSERT_EQ(symlink(outside.path().c_str(), (stale + "/link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "precious").c_str(), (stale + "/file-link").c_str()), 0);

  sweep_stale_profiles(root.path());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // symlink_status looks at the entry itself. A status that follows links would report on the
    // target instead and miss whether the link survived.
    const bool exists = std::filesystem::symlink_status(root / c.name, ec).type() !=
                        std::filesystem::file_type::not_found;
    EXPECT_EQ(exists, !c.swept);
  }
  EXPECT_EQ(testing::read_file(outside / "precious"), "keep me");
  EXPECT_EQ(outside.entries().size(), 1u);
}

TEST(SweepStaleProfiles, MissingRootIsNoError) {
  // There is no result to check; the test passes if the call returns without crashing or throwing.
  sweep_stale_profiles("/nonexistent/ladewart-sweep-root");
}

// A profile that cannot be removed is reported, with the directory and the
// reason, after the retries have given up.
TEST(RemoveProfileDir, ReportsADirectoryThatCannotBeRemoved) {
  TempDir root;
  const std::string dir = root / "ladewart-1-1";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  write_file(dir + "/pinned", "", 0600);
  if (!testing::set_immutable(dir + "/pinned", true)) {
    GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
  }
  core::Status removed = remove_profile_dir(dir);
  // Cleared before the assertions, since a failing ASSERT returns at once and TempDir could then
  // not delete the pinned file.
  testing::set_immutable(dir + "/pinned", false);
  ASSERT_FALSE(removed);
  // The reason has to come from the failed unlink of the file, not from a later attempt on the
  // directory, which would say that it is not empty.
  EXPECT_EQ(removed.error().text(),
            "could not remove the profile directory " + dir + ": Operation not permitted");

  EXPECT_TRUE(remove_profile_dir(dir));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(remove_profile_dir(dir)) << "a directory that is gone already is fine";
}

// A profile's shape, wider and deeper than the parallel removal's thresholds,
// with links into a directory outside that must survive.
TEST(RemoveProfileDir, RemovesAWholeTreeButNothingALinkInItPointsTo) {
  TempDir root;
  const std::string outside = root / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  write_file(outside + "/kept", "data", 0600);
  const std::string dir = root / "ladewart-1-2";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string deep = dir;
  // Each level adds 12 directories, 24 files and one link, then descends into d0: after 6 levels
  // that makes 72 directories and 144 files.
  for (int level = 0; level < 6; ++level) {
    for (int i = 0; i < 12; ++i) {
      const std::string sub = deep + "/d" + std::to_string(i);
      ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
      write_file(sub + "/f", std::string(5000, 'x'), 0600);
      write_file(deep + "/file" + std::to_string(i), "x", 0600);
    }
    ASSERT_EQ(symlink(outside.c_str(), (deep + "/link").c_str()), 0);
    deep += "/d0";
  }
  // Removing an empty directory needs write permission on its parent, not on itself, so failing to
  // open this one must not end the removal.
  ASSERT_EQ(mkdir((dir + "/unreadable").c_str(), 0), 0);  // empty: removable anyway

  EXPECT_TRUE(remove_profile_dir(dir));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(testing::read_file(outside + "/kept"), "data");
}

}  // namespace
}  // namespace browser::launch
