#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "browser/connection/connection.h"
#include "browser/routing/listener.h"
#include "browser/routing/listener_list.h"
#include "core/blocking_queue.h"
#include "core/error.h"
#include "core/message.h"
#include "core/scope.h"
#include "core/signal.h"

namespace browser::routing {

class PageSession;

// The messages the router has forwarded to one page session, in arrival
// order, waiting for its event task.
using InboundQueue = core::BlockingQueue<core::Message>;

// The browser-level side of one DevTools connection: it numbers and writes
// every command (also those of its page sessions), reads every message,
// matches browser-level replies, hands browser-level events to its
// listeners and forwards page messages to their page session.
//
// Threads, both bound to the page scope given at construction:
//  - the connection reader, the only caller of read_message. It sorts each
//    message: page messages go to the router, browser events and replies to
//    the browser listeners (called on this thread). When a read fails or the
//    stream ends it raises lost_connection() and stops the router.
//  - the router, the only caller of write_message. It owns the routing table
//    (session id -> page session) and takes one input queue: outgoing
//    commands, page sessions to enter or remove, page messages to forward.
//    It stops when the page scope ends or the reader stops, and then closes
//    the connection; that close is what wakes a reader blocked in a read.
//
// All public members are safe from any thread. Callers of execute_command
// and add_listener must have returned before the session is destroyed.
// The destructor stops and joins both threads whether or not the page scope
// has ended; it must not run on one of them (so a browser listener must not
// own the session). Page sessions share its ownership when it is owned by a
// shared_ptr (enable_shared_from_this).
class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  BrowserSession(const core::Scope& page_scope, std::unique_ptr<connection::Connection> conn);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // Sends a browser-level command (no sessionId) and waits for its reply.
  // `params` null means the command has no parameters. Returns the reply's
  // result (an empty object when it had none), the protocol error
  // "%s (%d)", or the reason of `scope` when it ends first.
  core::Result<nlohmann::json> execute_command(const core::Scope& scope, std::string_view method,
                                               nlohmann::json params = nullptr);

  // Appends a browser listener; it receives browser-level events and replies
  // on the connection reader until `scope` ends.
  void add_listener(const core::Scope& scope, Listener listener);

  // Raised once, when the connection reader stops (the connection broke, the
  // browser closed it, or the page scope ended). Raising it does not end any
  // scope: whoever owns the page scope watches it and ends the scope.
  std::shared_ptr<core::Signal> lost_connection() const { return lost_; }

  // The next message id; the first is 1. Shared by the page sessions.
  std::int64_t next_id() { return next_id_.fetch_add(1) + 1; }

 private:
  friend class PageSession;
  friend core::Result<std::shared_ptr<PageSession>> register_page_session(
      BrowserSession& browser, const core::Scope& page_scope, const std::string& target_id,
      const std::string& session_id);

  // The router's inputs, in one queue so that their order is kept: a page
  // session is entered before any command issued after its registration is
  // written, so no reply to that command can find the table without it.
  struct Outgoing {
    core::Message message;
  };
  struct EnterPage {
    std::string session_id;
    std::shared_ptr<InboundQueue> inbound;
    core::Scope page_life;  // ends when the page session is destroyed
    std::shared_ptr<core::Signal> entered;
  };
  struct RemovePage {
    std::string session_id;
  };
  struct PageMessage {
    core::Message message;
  };
  using RouterInput = std::variant<Outgoing, EnterPage, RemovePage, PageMessage>;

  // execute_command for either kind of session: `session_id` empty for the
  // browser, `listeners` the list that sees the replies.
  core::Result<nlohmann::json> send_and_wait(const core::Scope& scope, std::string_view method,
                                             nlohmann::json params, const std::string& session_id,
                                             ListenerList& listeners);

  void read_loop();
  void route_loop();

  // Members are declared in the order of their use by the threads, which are
  // declared last; the destructor ends `life_` and joins the threads itself
  // before any member goes away.
  std::atomic<std::int64_t> next_id_{0};
  const std::unique_ptr<connection::Connection> conn_;
  const std::shared_ptr<core::Signal> lost_ = std::make_shared<core::Signal>();
  // Child of the page scope, ended by the destructor: the threads' own stop,
  // combined with the page scope's end.
  const core::Scope life_;
  // Child of life_, also ended by the reader when it stops: the router's
  // "page scope ended or connection lost".
  const core::Scope router_scope_;
  core::BlockingQueue<RouterInput> router_queue_{256};
  ListenerList listeners_;
  std::jthread router_;
  std::jthread reader_;
};

// Connects to the DevTools `endpoint` (at most 10 s) and starts a browser
// session on it, bound to `page_scope`. Fails with
// "could not dial %q: %w" (endpoint, connection error).
core::Result<std::shared_ptr<BrowserSession>> open_browser_session(const core::Scope& page_scope,
                                                                   std::string_view endpoint);

// Starts a browser session bound to `page_scope` on the browser's debugging
// pipe (`from_browser` and `to_browser`, see connection::open_pipe_connection,
// taken over). Nothing is waited for: the first command waits for the
// browser. Fails with "could not open the DevTools pipe: %w".
core::Result<std::shared_ptr<BrowserSession>> open_browser_session(const core::Scope& page_scope,
                                                                   core::UniqueFd from_browser,
                                                                   core::UniqueFd to_browser);

}  // namespace browser::routing
