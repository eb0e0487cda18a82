#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/launch/launch.h"
#include "browser/page_state/page_state.h"
#include "browser/routing/listener.h"
#include "browser/routing/routing.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/scope.h"
#include "core/signal.h"

namespace browser::session {

// One step against the page of a scope. The scope it receives is the page
// scope (or the scope derived from it that the task list was run in), so
// execute_command and listen_page on it reach the page session.
using Action = std::function<core::Status(const core::Scope&)>;
using TaskList = std::vector<Action>;

// The value a page scope carries: everything that belongs to the one browser
// and the one page driven in it. A scope derived from the page scope finds it
// with find<PageScopeState>().
//
// Nothing is started when the page scope is opened; the first run_task_list
// fills the members in, in the order browser, browser session, target id,
// page session and page state. cancel() (from open_page_scope) empties them
// again after the browser is gone, which stops and joins the session threads
// and breaks the reference cycle page scope -> this -> sessions -> page scope.
struct PageScopeState {
  // Raised from the start (nothing to wait for while no browser runs); a
  // launch lowers it, its exit watcher raises it once the process is reaped
  // and its profile removed. Fixed for the state's life.
  const std::shared_ptr<core::Signal> browser_gone = std::make_shared<core::Signal>(true);

  // Held for the whole first run, so that two runs never both start the
  // browser. Never held while actions run: an action may run a task list
  // itself.
  core::Mutex start_mu;

  mutable core::Mutex mu;  // guards the members below; held only for short reads and writes
  // The page scope itself, which the first run binds the browser process and
  // the sessions to even when it is called in a derived scope. Set by
  // open_page_scope, cleared by cancel.
  std::optional<core::Scope> page_scope GUARDED_BY(mu);
  std::shared_ptr<launch::RunningBrowser> browser GUARDED_BY(mu);           // null until launched
  std::shared_ptr<routing::BrowserSession> browser_session GUARDED_BY(mu);  // null until opened
  std::string target_id GUARDED_BY(mu);                                     // empty until found
  std::shared_ptr<routing::PageSession> page_session GUARDED_BY(mu);   // null until attached
  std::shared_ptr<page_state::PageState> page_state GUARDED_BY(mu);    // null until attached
  // Ends the page scope when the connection is lost; not joinable until the
  // browser session is open. It holds the page scope, so it is joined by the
  // release of this state, on the closing thread.
  std::jthread connection_loss_watch GUARDED_BY(mu);
};

// How long closing a page scope waits for its browser to exit and its
// profile to be removed. The kill is immediate, so this is only reached when
// something is badly wrong; it keeps a caller's time bound meaningful.
inline constexpr std::chrono::milliseconds kCloseBound{5000};

// Opens the page scope as a child of `browser_scope` (which must carry the
// launch settings) and enters it into the process-wide registry. Starts
// nothing and sends nothing. The returned cancel ends the page scope, waits
// (at most kCloseBound, then an ERROR: line) until the browser (if one was
// launched) has exited and its profile is removed, stops and joins the
// session threads and leaves the registry. It returns at once when nothing
// was launched, and is harmless to call twice.
std::pair<core::Scope, std::function<void()>> open_page_scope(const core::Scope& browser_scope);

// Runs the actions in order in `scope` (a page scope or a scope derived from
// one) and returns the first error unchanged. The first run in a page scope
// first launches the browser, opens the sessions, attaches to the page and
// sends the start-up commands. Fails with "invalid context" when the scope
// carries no page scope. Runs on the caller's thread; may be called again
// from inside one of its actions.
core::Status run_task_list(const core::Scope& scope, const TaskList& tasks);

// Registers a listener for the page session's events and replies that lives
// as long as `scope`. "invalid context" without a page scope, "invalid
// target" while no page session is attached.
core::Status listen_page(const core::Scope& scope, routing::Listener listener);

// The same for browser-level events and replies on the browser session.
core::Status listen_browser(const core::Scope& scope, routing::Listener listener);

// The page session / page state of the scope's page scope; null if there is
// no page scope or nothing is attached yet.
std::shared_ptr<routing::PageSession> page_session_of(const core::Scope& scope);
std::shared_ptr<page_state::PageState> page_state_of(const core::Scope& scope);

// Sends a command through the page session of the scope and waits for its
// reply's result; "invalid target" when the scope carries no page session.
// A null `params` sends the command without parameters.
core::Result<nlohmann::json> execute_command(const core::Scope& scope, std::string_view method,
                                             nlohmann::json params = nullptr);

// Ends every page scope that is open in this process and waits, at most
// `bound` in total, until each one's browser is gone and its profile removed.
// For the ends of the process that do not unwind the scopes (a failed job, a
// job that ran out of time). Any thread; the scopes stay registered until
// their cancel runs.
void end_all_page_scopes(std::chrono::milliseconds bound);

}  // namespace browser::session
