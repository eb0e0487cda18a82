#include "browser/session/first_run.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/contract/commands.h"
#include "browser/contract/events.h"
#include "browser/launch/launch.h"
#include "browser/page_state/page_state.h"
#include "browser/routing/routing.h"
#include "core/trace.h"

namespace browser::session::internal {
namespace {

using nlohmann::json;

// One command of the page's start-up sequence. `params` null: sent without a
// params member (the browser treats that as all optional parameters left out).
struct StartUpCommand {
  const char* method;
  json params;
  bool for_workers;  // also sent when the target is a worker
};

const std::vector<StartUpCommand>& start_up_sequence() {
  static const std::vector<StartUpCommand> sequence = {
      {contract::kRuntimeEnable, nullptr, true},
      // Asks the target for its global object: a worker answers with a
      // *WorkerGlobalScope class and has none of the page domains below.
      {contract::kRuntimeEvaluate,
       json{{"expression", "self"},
            {"includeCommandLineAPI", false},
            {"silent", false},
            {"returnByValue", false},
            {"generatePreview", false},
            {"userGesture", false},
            {"awaitPromise", false},
            {"throwOnSideEffect", false},
            {"disableBreaks", false},
            {"replMode", false},
            {"allowUnsafeEvalBlockedByCSP", true}},
       true},
      {contract::kLogEnable, nullptr, true},
      {contract::kNetworkEnable, nullptr, true},
      {contract::kInspectorEnable, nullptr, false},
      {contract::kPageEnable, json{{"enableFileChooserOpenedEvent", false}}, false},
      {contract::kDomEnable, nullptr, false},
      {contract::kCssEnable, nullptr, false},
      {contract::kTargetSetDiscoverTargets, json{{"discover", true}}, false},
      {contract::kTargetSetAutoAttach,
       json{{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, false},
      {contract::kPageSetLifecycleEventsEnabled, json{{"enabled", true}}, false},
  };
  return sequence;
}

// The first two commands tell whether there is a page at all; their errors
// pass unchanged. Later ones are named, since "Internal error (-32000)"
// alone would not say which domain the browser refused.
constexpr std::size_t kUnwrappedCommands = 2;

bool is_worker_reply(const json& evaluated) {
  if (!evaluated.is_object()) return false;
  auto remote = evaluated.find("result");
  if (remote == evaluated.end() || !remote->is_object()) return false;
  auto class_name = remote->find("className");
  if (class_name == remote->end() || !class_name->is_string()) return false;
  return class_name->get_ref<const std::string&>().find("WorkerGlobalScope") != std::string::npos;
}

core::Status send_start_up(const core::Scope& scope, routing::PageSession& page) {
  const std::vector<StartUpCommand>& sequence = start_up_sequence();
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const StartUpCommand& command = sequence[i];
    if (!command.for_workers && page.is_worker()) continue;
    core::Result<json> reply = page.execute_command(scope, command.method, command.params);
    if (!reply) {
      if (i < kUnwrappedCommands) return core::fail(reply.error());
      return core::fail(
          reply.error().wrapped(std::string("unable to execute ") + command.method + ": "));
    }
    if (command.method == std::string_view(contract::kRuntimeEvaluate) && is_worker_reply(*reply)) {
      page.set_worker(true);
    }
  }
  return {};
}

// Where the discovery listener hands the page's target id over to the
// waiting run. Shared: the listener stays in the browser session's list
// until its next dispatch, after the run has moved on.
struct TargetSlot {
  core::Mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> target_id GUARDED_BY(mu);  // the first page reported wins
};

const contract::TargetInfo* page_target_of(const routing::Inbound& item) {
  if (item.event == nullptr) return nullptr;
  const contract::TargetInfo* info = nullptr;
  if (const auto* created = std::get_if<contract::TargetCreated>(&item.event->data)) {
    info = &created->target_info;
  } else if (const auto* changed = std::get_if<contract::TargetInfoChanged>(&item.event->data)) {
    info = &changed->target_info;
  }
  // The browser reports its own UI (omnibox pop-ups, "browser_ui"), workers
  // and iframes as targets too, often before the page; only the type tells.
  if (info == nullptr || info->type != "page") return nullptr;
  return info;
}

// The browser opened one page at start; switching discovery on makes it
// report that page (and every other target) as created.
core::Result<std::string> find_page(const core::Scope& scope, routing::BrowserSession& browser) {
  const core::Scope discovery = scope.child();
  auto slot = std::make_shared<TargetSlot>();
  browser.add_listener(discovery, [slot, discovery](const routing::Inbound& item) {
    const contract::TargetInfo* info = page_target_of(item);
    if (info == nullptr) return;
    {
      core::MutexLock lock(slot->mu);
      if (slot->target_id) return;
      slot->target_id = info->target_id;
    }
    slot->cv.notify_all();
    discovery.end();
  });

  core::Result<json> switched =
      browser.execute_command(scope, contract::kTargetSetDiscoverTargets, json{{"discover", true}});
  if (!switched) {
    discovery.end();
    return core::fail(switched.error());
  }

  core::MutexLock lock(slot->mu);
  const bool found = scope.wait(slot->cv, lock.unique(), [&slot] {
    slot->mu.assert_held();
    return slot->target_id.has_value();
  });
  discovery.end();
  if (!found) return core::fail(scope.reason());
  return *slot->target_id;
}

std::string session_id_of(const json& attached) {
  if (!attached.is_object()) return "";
  auto id = attached.find("sessionId");
  if (id == attached.end() || !id->is_string()) return "";
  return id->get<std::string>();
}

core::Status attach_page(const core::Scope& page_scope, const core::Scope& scope,
                         PageScopeState& state, routing::BrowserSession& browser,
                         const std::string& target_id) {
  core::Result<json> attached = browser.execute_command(
      scope, contract::kTargetAttachToTarget, json{{"targetId", target_id}, {"flatten", true}});
  if (!attached) return core::fail(attached.error());

  core::Result<std::shared_ptr<routing::PageSession>> registered =
      routing::register_page_session(browser, page_scope, target_id, session_id_of(*attached));
  if (!registered) return core::fail(registered.error());
  std::shared_ptr<routing::PageSession> page = std::move(*registered);
  core::trace::phase("attached");

  // The fetch runs only on the page session's state task (from inside
  // PageState::apply), which the page session joins before it goes away, so
  // a plain pointer is valid whenever it is used. Holding the session here
  // would make it own itself through its state sink.
  routing::PageSession* fetching_page = page.get();
  auto page_state = std::make_shared<page_state::PageState>(
      target_id, [fetching_page, page_scope]() -> core::Result<json> {
        return fetching_page->execute_command(page_scope, contract::kDomGetDocument,
                                              json{{"pierce", false}});
      });
  {
    core::MutexLock lock(state.mu);
    state.page_session = page;
    state.page_state = page_state;
  }
  routing::start_page_session(*page, page_scope,
                              [page_state](const contract::Event& event) { page_state->apply(event); });
  core::Status started = send_start_up(scope, *page);
  if (started) core::trace::phase("start-up commands done");
  return started;
}

}  // namespace

core::Status bring_up(const core::Scope& page_scope, const core::Scope& scope,
                      PageScopeState& state) {
  std::shared_ptr<routing::BrowserSession> browser;
  {
    core::MutexLock lock(state.mu);
    browser = state.browser_session;
  }
  // The launch and the dial wait in the page scope, with bounds of their own
  // (20 s for the endpoint line), and a browser on the pipe may not answer
  // the first commands at all. The caller's bound must cover the whole
  // start, up to the attached page: when `scope` ends first, the page scope
  // ends with it, which kills the half-started browser and ends every wait
  // at once. A browser whose start was cut short is no use to a later run
  // anyway. Once the page is attached, the browser outlives `scope`.
  std::optional<std::stop_callback<std::function<void()>>> give_up;
  if (!browser) {
    give_up.emplace(scope.token(), std::function<void()>([page_scope] { page_scope.end(); }));
    core::Result<launch::RunningBrowser> running =
        launch::launch_browser(page_scope, state.browser_gone);
    if (!running) return core::fail(running.error());
    // The pipe's ends go to the session; the state keeps the rest.
    core::UniqueFd from_browser = std::move(running->pipe_from_browser);
    core::UniqueFd to_browser = std::move(running->pipe_to_browser);
    const std::string endpoint = running->endpoint;
    {
      core::MutexLock lock(state.mu);
      state.browser = std::make_shared<launch::RunningBrowser>(std::move(*running));
    }
    // From here on a failure leaves the process to the page scope: its end
    // kills it and the exit watcher cleans up.
    core::Result<std::shared_ptr<routing::BrowserSession>> opened =
        from_browser ? routing::open_browser_session(page_scope, std::move(from_browser),
                                                     std::move(to_browser))
                     : routing::open_browser_session(page_scope, endpoint);
    if (!opened) return core::fail(opened.error());
    browser = std::move(*opened);
    std::jthread watch = launch::watch_connection_loss(page_scope, browser->lost_connection());
    {
      core::MutexLock lock(state.mu);
      state.browser_session = browser;
      state.connection_loss_watch = std::move(watch);
    }
  }

  core::Result<std::string> target_id = find_page(scope, *browser);
  if (!target_id) return core::fail(target_id.error());
  {
    core::MutexLock lock(state.mu);
    state.target_id = *target_id;
  }
  return attach_page(page_scope, scope, state, *browser, *target_id);
}

}  // namespace browser::session::internal
