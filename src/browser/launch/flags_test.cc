/*
 * Checks the step from launch options to command-line arguments. The helper applies options to
 * fresh settings and returns the flag table, which the tests hand to flag_arguments or
 * browser_arguments; other tests write the table out directly. The table's order is unspecified,
 * so the long command line is compared as a set, while the launcher's own arguments are checked by
 * position.
 */
#include "browser/launch/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "browser/launch/test_files.h"

namespace browser::launch {
namespace {

using testing::program_options;

// Returns the main table only; what headless_shell_flag sets goes into another table and does not
// show here.
FlagTable apply(const std::vector<LaunchOption>& options) {
  LaunchSettings settings;
  for (const LaunchOption& option : options) option(settings);
  return settings.flags;
}

TEST(Flags, ProgramOptionsGiveTheExactCommandLine) {
  FlagTable flags = apply(program_options());
  // The table has 30 entries but prints 28 switches, as two are false; the launcher adds three
  // arguments, which makes 31. The superuser adds no fourth, because the table already has
  // "no-sandbox".
  EXPECT_EQ(flags.size(), 30u);
  std::vector<std::string> args = browser_arguments(flags, "/tmp/p", /*superuser=*/true);
  ASSERT_EQ(args.size(), 31u);
  const std::set<std::string> expected_switches = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--force-color-profile=srgb",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--password-store=basic",
      "--use-mock-keychain",
      "--disable-gpu",
      "--no-sandbox",
      "--window-size=10,10",
  };
  // The multiset keeps duplicates that the set would swallow, so comparing the two sizes reveals a
  // switch given twice. The 28 must change along with the program's options.
  std::multiset<std::string> switches(args.begin(), args.begin() + 28);
  EXPECT_EQ(std::set<std::string>(switches.begin(), switches.end()), expected_switches);
  EXPECT_EQ(switches.size(), expected_switches.size()) << "a switch appears twice";
  // These follow the table in fixed order, so they sit right behind the 28 switches.
  EXPECT_EQ(args[28], "--user-data-dir=/tmp/p");
  EXPECT_EQ(args[29], "--remote-debugging-port=0");
  EXPECT_EQ(args[30], "about:blank");
}

// "x" changes from a bare switch to a text and is printed once, with its last value. "y" ends as
// false, so its earlier text leaves no trace.
TEST(Flags, LaterOptionReplacesEarlierValue) {
  FlagTable flags = apply({browser_flag("x", true), browser_flag("x", std::string("v")),
                           window_size_flag(800, 600), browser_flag("y", std::string("a")),
                           browser_flag("y", false)});
  EXPECT_EQ(flag_arguments(flags), (std::vector<std::string>{"--window-size=800,600", "--x=v"}));
}

// No table here has more than one entry, so the full argument list can be compared in order. The
// two cases with a false value show that presence alone decides: false for "no-sandbox" prints
// nothing and also keeps the launcher from adding the switch, so the sandbox stays on even for the
// superuser.
TEST(Flags, LauncherArgumentsFollowTheTable) {
  struct Case {
    const char* name;
    FlagTable flags;
    std::string fresh_profile;
    bool superuser;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty table, ordinary user", {}, "/p", false,
       {"--user-data-dir=/p", "--remote-debugging-port=0", "about:blank"}},
      {"superuser gets the sandbox switched off", {}, "/p", true,
       {"--user-data-dir=/p", "--no-sandbox", "--remote-debugging-port=0", "about:blank"}},
      {"a false no-sandbox entry still suppresses it", {{"no-sandbox", false}}, "/p", true,
       {"--user-data-dir=/p", "--remote-debugging-port=0", "about:blank"}},
      {"own port suppresses port 0", {{"remote-debugging-port", std::string("9222")}}, "/p",
       false, {"--remote-debugging-port=9222", "--user-data-dir=/p", "about:blank"}},
      {"a false port entry suppresses port 0 too", {{"remote-debugging-port", false}}, "/p",
       false, {"--user-data-dir=/p", "about:blank"}},
      {"supplied profile", {{"user-data-dir", std::string("/mine")}}, "", false,
       {"--user-data-dir=/mine", "--remote-debugging-port=0", "about:blank"}},
      {"empty text keeps the equals sign", {{"lang", std::string()}}, "/p", false,
       {"--lang=", "--user-data-dir=/p", "--remote-debugging-port=0", "about:blank"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser_arguments(c.flags, c.fresh_profile, c.superuser), c.expected);
  }
}

// The launch creates a fresh profile whenever this is false, so a bare true still gets one, while
// an empty text counts as supplied and gets none.
TEST(Flags, OnlyATextUserDataDirSuppliesTheProfile) {
  EXPECT_TRUE(profile_supplied({{"user-data-dir", std::string("/mine")}}));
  EXPECT_TRUE(profile_supplied({{"user-data-dir", std::string()}}));
  EXPECT_FALSE(profile_supplied({{"user-data-dir", true}}));
  EXPECT_FALSE(profile_supplied({}));
}

}  // namespace
}  // namespace browser::launch
