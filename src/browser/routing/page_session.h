#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "browser/contract/events.h"
#include "browser/routing/browser_session.h"
#include "browser/routing/listener.h"
#include "browser/routing/listener_list.h"
#include "core/blocking_queue.h"
#include "core/error.h"
#include "core/scope.h"

namespace browser::routing {

// Applies one Page, Runtime or DOM event to the page state; runs on the
// state task, one event at a time, in arrival order. It may call
// execute_command on the page session (DOM.getDocument): the reply comes on
// the event task. It must not own the page session.
using StateSink = std::function<void(const contract::Event&)>;

// The flat-mode protocol session of one page, attached on a browser session.
//
// Threads (started by start_page_session, bound to the page scope):
//  - the event task takes the messages the router forwarded, in arrival
//    order: replies and decoded events go to the page listeners (called on
//    this task); Page, Runtime and DOM events then go to the state queue.
//  - the state task hands each queued event to the state sink.
//
// Created by register_page_session. Keeps its browser session alive when
// that is owned by a shared_ptr (the browser session holds no reference
// back, only the inbound queue); otherwise the browser session must outlive
// it. All public members are safe from any thread; callers must have
// returned before the session is destroyed. The destructor stops and joins
// both tasks whether or not the page scope has ended; it must not run on
// one of them. A sink busy in a command when the destructor runs is waited
// for: that command ends with the scope the sink gave it (normally the page
// scope, which its owner ends first).
class PageSession {
 public:
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Sends a command with this page's sessionId and waits for its reply, as
  // BrowserSession::execute_command.
  core::Result<nlohmann::json> execute_command(const core::Scope& scope, std::string_view method,
                                               nlohmann::json params = nullptr);

  // Appends a page listener; it receives this page's replies and events on
  // the event task until `scope` ends.
  void add_listener(const core::Scope& scope, Listener listener);

  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  bool is_worker() const { return worker_.load(); }
  void set_worker(bool worker) { worker_.store(worker); }

 private:
  friend core::Result<std::shared_ptr<PageSession>> register_page_session(
      BrowserSession& browser, const core::Scope& page_scope, const std::string& target_id,
      const std::string& session_id);
  friend void start_page_session(PageSession& page, const core::Scope& page_scope,
                                 StateSink state_sink);

  PageSession(BrowserSession& browser, const core::Scope& page_scope, std::string target_id,
              std::string session_id);

  void event_loop();
  void state_loop();

  // Declared in the order of use; the tasks come last. The destructor ends
  // both scopes and joins the tasks before any member goes away.
  const std::shared_ptr<BrowserSession> browser_owner_;  // null if not shared
  BrowserSession& browser_;
  const std::string target_id_;
  const std::string session_id_;
  std::atomic<bool> worker_{false};
  ListenerList listeners_;
  // Shared with the router's routing table, which may outlive this session.
  const std::shared_ptr<InboundQueue> inbound_ = std::make_shared<InboundQueue>(256);
  // Unbounded on purpose: the sink may wait inside execute_command for a
  // reply (DOM.getDocument) that only the event task delivers. Were this
  // queue bounded, a burst of events during that wait would fill it, block
  // the event task in put(), and the reply would never be delivered. Nothing
  // is dropped either way; the queue just grows for the length of the wait.
  core::BlockingQueue<contract::Event> state_queue_{0};
  // Child of the registering page scope, ended by the destructor; the router
  // gives up forwarding into a full inbound queue once it has ended.
  const core::Scope life_;
  // Set once by start_page_session, before the tasks start.
  std::atomic<bool> started_{false};
  std::optional<core::Scope> tasks_scope_;
  StateSink sink_;
  std::jthread event_task_;
  std::jthread state_task_;
};

// Creates the page session of `target_id` / `session_id` and waits until the
// router has entered it into the routing table. Fails with
// "empty target ID", "empty session ID", or the page scope's reason.
core::Result<std::shared_ptr<PageSession>> register_page_session(BrowserSession& browser,
                                                                 const core::Scope& page_scope,
                                                                 const std::string& target_id,
                                                                 const std::string& session_id);

// Starts the event task and the state task of `page`, bound to `page_scope`.
// Only the first call has an effect.
void start_page_session(PageSession& page, const core::Scope& page_scope, StateSink state_sink);

}  // namespace browser::routing
