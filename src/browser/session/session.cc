#include "browser/session/session.h"

#include <utility>

#include "browser/launch/launch.h"
#include "browser/page_state/page_state.h"
#include "browser/routing/routing.h"
#include "browser/session/first_run.h"
#include "browser/session/registry.h"
#include "core/log.h"

namespace browser::session {
namespace {

// Empties the state once the browser is gone. The sessions' destructors stop
// and join their threads, so they must run here, on the closing thread, and
// after the locks are released: the threads may still be finishing a call
// that reads the state.
void release(PageScopeState& state) {
  std::shared_ptr<routing::PageSession> page;
  std::shared_ptr<page_state::PageState> page_state;
  std::shared_ptr<routing::BrowserSession> browser_session;
  std::shared_ptr<launch::RunningBrowser> browser;
  std::optional<core::Scope> page_scope;
  std::jthread connection_loss_watch;
  {
    core::MutexLock lock(state.mu);
    connection_loss_watch = std::move(state.connection_loss_watch);
    page = std::move(state.page_session);
    page_state = std::move(state.page_state);
    browser_session = std::move(state.browser_session);
    browser = std::move(state.browser);
    page_scope = std::move(state.page_scope);
    state.page_session = nullptr;
    state.page_state = nullptr;
    state.browser_session = nullptr;
    state.browser = nullptr;
    state.page_scope.reset();
  }
  // Ends at once: the page scope has ended before the release.
  if (connection_loss_watch.joinable()) connection_loss_watch.join();
  // The page session holds its browser session; its tasks use the page
  // state. So: page session, page state, then browser session.
  page.reset();
  page_state.reset();
  browser_session.reset();
}

}  // namespace

std::pair<core::Scope, std::function<void()>> open_page_scope(const core::Scope& browser_scope) {
  auto state = std::make_shared<PageScopeState>();
  core::Scope page_scope = browser_scope.child_with_value(state);
  {
    core::MutexLock lock(state->mu);
    state->page_scope = page_scope;
  }
  internal::enter_page_scope(state.get(), page_scope, state->browser_gone);

  auto cancel = [state, page_scope] {
    // Ending the scope kills the browser and stops every task and wait bound
    // to it; nothing is sent to the browser.
    page_scope.end();
    // A first run on another thread returns promptly once the scope has
    // ended; wait for it so that it cannot set members after the release.
    core::MutexLock start(state->start_mu);
    if (!state->browser_gone->wait_for(kCloseBound)) {
      // Whatever still runs dies with this process (parent-death signal); a
      // profile it leaves is swept by a later launch.
      core::log::error("the browser did not end within " +
                       std::to_string(kCloseBound.count()) + " ms of closing its page");
    }
    release(*state);
    internal::leave_page_scope(state.get());
  };
  return {std::move(page_scope), std::move(cancel)};
}

core::Status run_task_list(const core::Scope& scope, const TaskList& tasks) {
  const std::shared_ptr<PageScopeState> state = scope.find<PageScopeState>();
  if (!state) return core::fail("invalid context");
  // Nothing may start in an ended scope (a closed page scope in particular
  // must not launch a second browser).
  if (scope.ended()) return core::fail(scope.reason());

  {
    core::MutexLock start(state->start_mu);
    std::optional<core::Scope> page_scope;
    bool attached = false;
    {
      core::MutexLock lock(state->mu);
      page_scope = state->page_scope;
      attached = state->page_session != nullptr;
    }
    if (!page_scope) return core::fail(scope.reason());
    if (!attached) {
      core::Status up = internal::bring_up(*page_scope, scope, *state);
      if (!up) return up;
    }
  }
  // The start-up lock is released: actions may run task lists themselves.
  for (const Action& action : tasks) {
    core::Status done = action(scope);
    if (!done) return done;
  }
  return {};
}

core::Status listen_page(const core::Scope& scope, routing::Listener listener) {
  const std::shared_ptr<PageScopeState> state = scope.find<PageScopeState>();
  if (!state) return core::fail("invalid context");
  std::shared_ptr<routing::PageSession> page = page_session_of(scope);
  if (!page) return core::fail("invalid target");
  page->add_listener(scope, std::move(listener));
  return {};
}

core::Status listen_browser(const core::Scope& scope, routing::Listener listener) {
  const std::shared_ptr<PageScopeState> state = scope.find<PageScopeState>();
  if (!state) return core::fail("invalid context");
  std::shared_ptr<routing::BrowserSession> browser;
  {
    core::MutexLock lock(state->mu);
    browser = state->browser_session;
  }
  if (!browser) return core::fail("invalid target");
  browser->add_listener(scope, std::move(listener));
  return {};
}

std::shared_ptr<routing::PageSession> page_session_of(const core::Scope& scope) {
  const std::shared_ptr<PageScopeState> state = scope.find<PageScopeState>();
  if (!state) return nullptr;
  core::MutexLock lock(state->mu);
  return state->page_session;
}

std::shared_ptr<page_state::PageState> page_state_of(const core::Scope& scope) {
  const std::shared_ptr<PageScopeState> state = scope.find<PageScopeState>();
  if (!state) return nullptr;
  core::MutexLock lock(state->mu);
  return state->page_state;
}

core::Result<nlohmann::json> execute_command(const core::Scope& scope, std::string_view method,
                                             nlohmann::json params) {
  std::shared_ptr<routing::PageSession> page = page_session_of(scope);
  if (!page) return core::fail("invalid target");
  return page->execute_command(scope, method, std::move(params));
}

}  // namespace browser::session
