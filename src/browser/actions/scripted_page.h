#pragma once

// Test fixture: a page scope whose browser is a ScriptedBrowser, reached
// through the real launch, connection, routing and session code. The first
// run of a task list performs the start-up against the scripted browser.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser/launch/browser_scope.h"
#include "browser/launch/flags.h"
#include "browser/session/session.h"
#include "core/scope.h"
#include "tests/support/scripted_browser.h"

namespace browser::actions::testing {

class ScriptedPageTest : public ::testing::Test {
 protected:
  using Reply = test_support::ScriptedBrowser::Reply;
  using Browser = test_support::ScriptedBrowser;

  ScriptedPageTest() {
    auto [browser_scope, end_browser_scope] = launch::open_browser_scope(
        core::Scope::background(), {launch::exec_path_option(browser_.executable()),
                                    launch::endpoint_read_limit_option(std::chrono::seconds(30))});
    end_browser_scope_ = end_browser_scope;
    auto [page_scope, cancel] = session::open_page_scope(browser_scope);
    page_scope_ = page_scope;
    cancel_ = cancel;
  }
  ~ScriptedPageTest() override {
    cancel_();
    end_browser_scope_();
  }

  // Brings the page session up (an empty task list).
  void start() {
    core::Status started = run(session::TaskList{});
    ASSERT_TRUE(started.has_value()) << started.error().text();
  }

  core::Status run(const session::TaskList& tasks) {
    return session::run_task_list(page_scope_, tasks);
  }
  core::Status run(session::Action action) { return run(session::TaskList{std::move(action)}); }

  // Runs `action` on another thread in `scope` (the test decides when to
  // end it or what to send meanwhile).
  std::future<core::Status> run_async(session::Action action, core::Scope scope) {
    return std::async(std::launch::async, [action = std::move(action), scope] {
      return session::run_task_list(scope, {action});
    });
  }

  // The commands the actions sent, in order: everything after the start-up
  // except the document fetches of the page state.
  std::vector<std::string> action_methods() const {
    std::vector<std::string> out;
    for (const std::string& m : browser_.methods_after_start_up()) {
      if (m != "DOM.getDocument") out.push_back(m);
    }
    return out;
  }

  Browser browser_;
  core::Scope page_scope_ = core::Scope::background();
  std::function<void()> cancel_;
  std::function<void()> end_browser_scope_;
};

}  // namespace browser::actions::testing
