/*
 * Checks how a launch gets from names and PATH to the one program it starts. The fixture builds
 * two directories in a temporary place, and the tests join them into a PATH text of their own, so
 * the machine's real PATH plays no part. The tests cover the choice among known browser names, the
 * lookup of a given name, the stricter rules for a browser the user names, the step from a
 * launcher script to the program behind it, and the recognition of a headless shell by file name.
 */
#include "browser/launch/executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browser/launch/test_files.h"

namespace browser::launch {
namespace {

using testing::TempDir;
using testing::write_file;

class ExecutableChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a temporary directory the paths below would point somewhere else, so the set-up
    // stops before it creates anything.
    ASSERT_FALSE(dir_.path().empty());
    mkdir(a().c_str(), 0755);
    mkdir(b().c_str(), 0755);
  }
  std::string a() const { return dir_ / "a"; }
  std::string b() const { return dir_ / "b"; }
  // The mode is what makes the file a candidate; the lookups never run it.
  static void program(const std::string& path) { write_file(path, "#!/bin/sh\n", 0755); }

  TempDir dir_;
};

// The search goes through the names first and PATH second: chromium in the last directory beats
// chrome in the first one.
TEST_F(ExecutableChoice, CandidateOrderComesBeforePathOrder) {
  program(a() + "/chrome");
  program(b() + "/chromium");
  EXPECT_EQ(choose_executable(a() + ":" + b()), b() + "/chromium");
}

// The second call adds headless-shell beside the first find, so the answer changes by rank alone,
// while chromium stays first on PATH throughout.
TEST_F(ExecutableChoice, DebiansHeadlessShellComesBetweenTheShellsAndChromium) {
  program(a() + "/chromium");
  program(b() + "/chromium-headless-shell");
  EXPECT_EQ(choose_executable(a() + ":" + b()), b() + "/chromium-headless-shell");
  program(b() + "/headless-shell");
  EXPECT_EQ(choose_executable(a() + ":" + b()), b() + "/headless-shell");
}

// PATH is given as b before a, so a search in alphabetical order would fail here.
TEST_F(ExecutableChoice, FirstPathEntryWinsForTheSameName) {
  program(a() + "/chromium");
  program(b() + "/chromium");
  EXPECT_EQ(choose_executable(b() + ":" + a()), b() + "/chromium");
}

TEST_F(ExecutableChoice, SkipsWhatCannotBeExecuted) {
  write_file(a() + "/headless_shell", "#!/bin/sh\n", 0644);
  // A directory with mode 0755 has execute bits too, so a bare access check with X_OK would accept
  // it; the choice must also look at the file type.
  mkdir((a() + "/headless-shell").c_str(), 0755);
  program(b() + "/chromium-browser");
  EXPECT_EQ(choose_executable(a() + ":" + b()), b() + "/chromium-browser");
}

TEST_F(ExecutableChoice, RelativePathEntriesNeverCount) {
  program(a() + "/headless_shell");
  program(b() + "/google-chrome-beta");
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(a().c_str()), 0);
  // ".", an empty entry (also the working directory) and a relative name
  // all lead to a/headless_shell from here.
  std::string found = choose_executable(".::../a:" + b());
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked; later tests would otherwise run inside the temporary directory.
  ASSERT_EQ(chdir(old_dir), 0);
  EXPECT_EQ(found, b() + "/google-chrome-beta");
}

// Browsers at fixed absolute places can be found without being on the given PATH, so a machine
// that has one of these cannot show the fallback.
TEST_F(ExecutableChoice, FallsBackToTheBareName) {
  for (const char* fixed : {"/usr/bin/google-chrome", "/usr/local/bin/chrome", "/snap/bin/chromium"}) {
    if (access(fixed, F_OK) == 0) GTEST_SKIP() << fixed << " exists on this machine";
  }
  EXPECT_EQ(choose_executable(a() + ":" + b()), "google-chrome");
}

TEST_F(ExecutableChoice, LookPathFindsOrNamesTheMissingProgram) {
  program(b() + "/google-chrome");
  core::Result<std::string> found = look_path("google-chrome", a() + ":" + b());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, b() + "/google-chrome");

  core::Result<std::string> missing = look_path("google-chrome", a());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "exec: \"google-chrome\": executable file not found in $PATH");

  // A name with a slash is handed back as it is, without a search or a check that it exists; a
  // wrong one shows up only when the process is started.
  core::Result<std::string> with_slash = look_path("./not/searched", a());
  ASSERT_TRUE(with_slash.has_value());
  EXPECT_EQ(*with_slash, "./not/searched");
}

// Stricter than look_path: a relative name with a slash is refused, and an absolute path must lead
// to an executable file.
TEST_F(ExecutableChoice, TheUsersBrowserIsAnAbsolutePathOrANameOnThePath) {
  program(b() + "/my-browser");
  write_file(a() + "/not-executable", "#!/bin/sh\n", 0644);
  const std::string path = a() + ":" + b();
  struct Case {
    std::string named;
    std::string found;  // empty: refused
  };
  const Case cases[] = {
      {"my-browser", b() + "/my-browser"},
      {b() + "/my-browser", b() + "/my-browser"},
      {"no-such-browser", ""},
      {a() + "/no-such-browser", ""},
      {a() + "/not-executable", ""},
      {"not-executable", ""},
      {a(), ""},                // a directory
      {"b/my-browser", ""},     // relative: would depend on the working directory
      {"./my-browser", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    core::Result<std::string> found = named_browser(c.named, path);
    if (c.found.empty()) {
      // The streamed value is evaluated only when the assertion fails, that is when a result is
      // there to dereference.
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_NE(found.error().text().find("LADEWART_BROWSER"), std::string::npos);
      EXPECT_NE(found.error().text().find("\"" + c.named + "\""), std::string::npos)
          << found.error().text();
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(*found, c.found);
    }
  }
}

// Going past a script drops whatever else it does, such as setting a variable or adding a flag, so
// only a script whose single command passes its arguments on unchanged qualifies. Started
// directly, the browser itself has the pid that the kill is sent to, not a shell in front of it.
TEST_F(ExecutableChoice, OnlyThePlainestLauncherScriptIsLookedThrough) {
  const std::string real = b() + "/real-browser";
  program(real);
  struct Case {
    const char* name;
    std::string text;
    bool through;
  };
  // The last text is split in two because E is a hex digit and would otherwise become part of the
  // \x escape.
  const Case cases[] = {
      {"debian", "#!/bin/sh -e\n" + real + " \"$@\"\n", true},
      {"with exec", "#!/bin/sh\n# a comment\n\nexec " + real + " \"$@\"\n", true},
      {"no newline at the end", "#!/bin/sh\n" + real + " \"$@\"", true},
      {"another shell", "#!/bin/bash\n" + real + " \"$@\"\n", false},
      {"sh-like name", "#!/bin/shell\n" + real + " \"$@\"\n", false},
      {"two commands", "#!/bin/sh\nexport A=1\n" + real + " \"$@\"\n", false},
      {"extra argument", "#!/bin/sh\n" + real + " --flag \"$@\"\n", false},
      {"arguments dropped", "#!/bin/sh\n" + real + "\n", false},
      {"variable", "#!/bin/sh\n$BROWSER \"$@\"\n", false},
      {"relative program", "#!/bin/sh\nreal-browser \"$@\"\n", false},
      {"missing program", "#!/bin/sh\n" + a() + "/gone \"$@\"\n", false},
      {"no script", "\x7f" "ELF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string launcher = a() + "/launcher";
    write_file(launcher, c.text, 0755);
    // Anything not recognised comes back unchanged, so the caller can start the result without
    // handling an error.
    EXPECT_EQ(program_behind_launcher(launcher), c.through ? real : launcher);
  }
  EXPECT_EQ(program_behind_launcher(a() + "/absent"), a() + "/absent");
}

// The whole last path component must match, so a .sh suffix rules a file out. launch_browser asks
// only after program_behind_launcher, which is why Debian's shell is listed under its real path.
TEST(HeadlessShell, GoesByTheProgramsFileNameOnly) {
  struct Case {
    const char* program;
    bool shell;
  };
  const Case cases[] = {
      {"/usr/lib/chromium/chromium-headless-shell", true},  // Debian's, behind its launcher
      {"/opt/chrome-headless-shell-linux64/chrome-headless-shell", true},
      {"/opt/build/headless_shell", true},
      {"headless-shell", true},
      {"/usr/lib/chromium/chromium", false},
      {"/opt/headless_shell/chrome", false},  // the directory does not count
      {"/usr/local/bin/chromium-headless-shell.sh", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(is_headless_shell(c.program), c.shell);
  }
}

}  // namespace
}  // namespace browser::launch
