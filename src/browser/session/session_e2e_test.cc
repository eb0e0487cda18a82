// The session against the installed browser: the first run attaches to the
// page the browser opened, the page state follows a navigation to a page
// served on loopback, and closing leaves no process and no profile behind.

#include "browser/session/session.h"

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/launch/launch.h"
#include "browser/page_state/page_state.h"
#include "browser/routing/routing.h"
#include "browser/session/page_server.h"
#include "browser/session/test_env.h"

namespace browser::session {
namespace {

using testing::PageServer;
using testing::TempDir;

constexpr char kPage[] =
    "<!doctype html><html><head><title>t</title></head>"
    "<body><p id=\"greeting\">Hallo</p></body></html>";

// The browser's options as the front end builds them: the defaults and the
// program's own eight after them.
std::vector<launch::LaunchOption> program_options() {
  std::vector<launch::LaunchOption> options = launch::default_launch_options();
  options.push_back(launch::browser_flag("headless", true));
  options.push_back(launch::browser_flag("disable-gpu", true));
  options.push_back(launch::browser_flag("no-sandbox", true));
  options.push_back(launch::browser_flag("disable-dev-shm-usage", true));
  options.push_back(launch::window_size_flag(10, 10));
  options.push_back(launch::browser_flag("enable-automation", false));
  options.push_back(launch::browser_flag("disable-extensions", true));
  options.push_back(launch::browser_flag("disable-background-timer-throttling", false));
  options.push_back(launch::exec_path_option("/usr/bin/chromium"));
  return options;
}

TEST(SessionE2e, AttachesFollowsANavigationAndLeavesNothingBehind) {
  TempDir tmp(/*as_tmpdir=*/true);
  ASSERT_FALSE(tmp.path().empty());
  PageServer server(kPage);

  auto [browser_scope, end_browser_scope] =
      launch::open_browser_scope(core::Scope::background(), program_options());
  auto [page_scope, cancel] = open_page_scope(browser_scope);

  std::string target_id;
  core::Status run = run_task_list(page_scope, {[&](const core::Scope& scope) -> core::Status {
    std::shared_ptr<routing::PageSession> page = page_session_of(scope);
    if (!page) return core::fail("no page session");
    target_id = page->target_id();
    core::Result<nlohmann::json> navigated =
        execute_command(scope, "Page.navigate", nlohmann::json{{"url", server.url()}});
    if (!navigated) return core::fail(navigated.error());
    return {};
  }});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_FALSE(target_id.empty());

  std::shared_ptr<page_state::PageState> state = page_state_of(page_scope);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(testing::eventually([&] { return state->top_frame_state().has_value(); }));
  std::optional<page_state::TopFrame> top = state->top_frame_state();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->frame->id(), target_id);  // the page's target id is its main frame id
  EXPECT_NE(top->context_id, 0);

  std::shared_ptr<PageScopeState> scope_state = page_scope.find<PageScopeState>();
  ASSERT_NE(scope_state, nullptr);
  pid_t pid = 0;
  std::string profile;
  {
    core::MutexLock lock(scope_state->mu);
    ASSERT_NE(scope_state->browser, nullptr);
    pid = scope_state->browser->pid;
    profile = scope_state->browser->profile_dir;
  }
  EXPECT_EQ(std::filesystem::path(profile).parent_path(), std::filesystem::path(tmp.path()));
  state.reset();

  cancel();
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(tmp.empty());
  // The browser's helper processes carry the profile path; they follow the
  // main process shortly after it.
  EXPECT_TRUE(testing::eventually([&] { return !testing::any_process_mentions(profile); }));
  end_browser_scope();
}

}  // namespace
}  // namespace browser::session
