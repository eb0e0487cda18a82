/*
 * Carries one page's commands and events over a shared browser session. Registration hands the
 * inbound queue to the router and waits until it is entered; starting then launches two tasks. The
 * event task drains that queue, calls the listeners and passes some events through the state queue
 * to the state task, which calls the sink. Commands leave through the browser session, but their
 * replies come back on the event task, so a command can only be answered once the page is started.
 */
#include "browser/routing/page_session.h"

#include <utility>

#include "core/log.h"
#include "core/signal.h"

namespace browser::routing {

PageSession::PageSession(BrowserSession& browser, const core::Scope& page_scope,
                         std::string target_id, std::string session_id)
    : browser_owner_(browser.weak_from_this().lock()),
      browser_(browser),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      life_(page_scope.child()) {}

PageSession::~PageSession() {
  life_.end();
  // Empty if the page was never started. Ending it requests stop on the token both loops pass to
  // their queues, which lets the joins below return.
  if (tasks_scope_) tasks_scope_->end();
  if (event_task_.joinable()) event_task_.join();
  if (state_task_.joinable()) state_task_.join();
}

core::Result<nlohmann::json> PageSession::execute_command(const core::Scope& scope,
                                                          std::string_view method,
                                                          nlohmann::json params) {
  return browser_.send_and_wait(scope, method, std::move(params), session_id_, listeners_);
}

void PageSession::add_listener(const core::Scope& scope, Listener listener) {
  listeners_.add(scope, std::move(listener));
}

void PageSession::event_loop() {
  const std::stop_token stop = tasks_scope_->token();
  while (!stop.stop_requested()) {
    std::optional<core::Message> message = inbound_->take(stop);
    if (!message) break;
    if (message->id != 0) {
      // The Inbound points into this iteration's message, so a listener must copy whatever it
      // keeps.
      listeners_.dispatch(Inbound{.reply = &*message});
      continue;
    }
    // The page sends many events this program has no use for; an unknown
    // one is not worth a line.
    if (!contract::is_known_event(message->method)) continue;
    core::Result<contract::Event> event = contract::decode_event(std::move(*message));
    if (!event) {
      core::log::error("could not unmarshal event: " + event.error().text());
      continue;
    }
    // Listeners first: whoever waits for an event learns of it before the
    // page state reflects it.
    listeners_.dispatch(Inbound{.event = &*event});
    const std::string_view domain = contract::domain_of(event->method);
    if (domain == "Page" || domain == "Runtime" || domain == "DOM") {
      if (!state_queue_.put(std::move(*event), stop)) break;
    }
  }
}

void PageSession::state_loop() {
  const std::stop_token stop = tasks_scope_->token();
  while (!stop.stop_requested()) {
    std::optional<contract::Event> event = state_queue_.take(stop);
    if (!event) break;
    // Without a sink the events are still taken and discarded, so the unbounded queue does not
    // grow.
    if (sink_) sink_(*event);
  }
}

core::Result<std::shared_ptr<PageSession>> register_page_session(BrowserSession& browser,
                                                                 const core::Scope& page_scope,
                                                                 const std::string& target_id,
                                                                 const std::string& session_id) {
  if (target_id.empty()) return core::fail("empty target ID");
  if (session_id.empty()) return core::fail("empty session ID");
  // The constructor is private, which make_shared could not reach; this function is a friend.
  std::shared_ptr<PageSession> page(new PageSession(browser, page_scope, target_id, session_id));

  // Shared with the router because the wait below may give up when the page scope ends, while the
  // request still holds the signal.
  auto entered = std::make_shared<core::Signal>();
  core::Status handed =
      browser.router_queue_.put(BrowserSession::RouterInput{BrowserSession::EnterPage{
                                    session_id, page->inbound_, page->life_, entered}},
                                page_scope);
  if (!handed) return core::fail(handed.error());
  core::Status done = entered->wait(page_scope);
  if (!done) return core::fail(done.error());
  return page;
}

void start_page_session(PageSession& page, const core::Scope& page_scope, StateSink state_sink) {
  // The exchange lets one caller through even when several race; a later call's sink is dropped.
  if (page.started_.exchange(true)) return;
  page.tasks_scope_.emplace(page_scope.child());
  page.sink_ = std::move(state_sink);
  page.state_task_ = std::jthread([&page] { page.state_loop(); });
  page.event_task_ = std::jthread([&page] { page.event_loop(); });
}

}  // namespace browser::routing
