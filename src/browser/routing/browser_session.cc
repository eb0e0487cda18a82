#include "browser/routing/browser_session.h"

#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "browser/contract/events.h"
#include "core/format.h"
#include "core/log.h"
#include "core/mutex.h"

namespace browser::routing {
namespace {

// A stop token that stops when either of two others does. The router waits
// on a full inbound queue until its own end or the page session's.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : on_a_(std::move(a), Stopper{&source_}), on_b_(std::move(b), Stopper{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Stopper {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;  // declared first: the callbacks point at it
  std::stop_callback<Stopper> on_a_;
  std::stop_callback<Stopper> on_b_;
};

}  // namespace

BrowserSession::BrowserSession(const core::Scope& page_scope,
                               std::unique_ptr<connection::Connection> conn)
    : conn_(std::move(conn)), life_(page_scope.child()), router_scope_(life_.child()) {
  router_ = std::jthread([this] { route_loop(); });
  reader_ = std::jthread([this] { read_loop(); });
}

BrowserSession::~BrowserSession() {
  // Ending life_ stops the router, which closes the connection on its way
  // out; that close fails the reader's blocked read, so the reader ends too.
  life_.end();
  if (router_.joinable()) router_.join();
  if (reader_.joinable()) reader_.join();
}

core::Result<nlohmann::json> BrowserSession::execute_command(const core::Scope& scope,
                                                             std::string_view method,
                                                             nlohmann::json params) {
  static const std::string kNoSession;
  return send_and_wait(scope, method, std::move(params), kNoSession, listeners_);
}

void BrowserSession::add_listener(const core::Scope& scope, Listener listener) {
  listeners_.add(scope, std::move(listener));
}

core::Result<nlohmann::json> BrowserSession::send_and_wait(const core::Scope& scope,
                                                           std::string_view method,
                                                           nlohmann::json params,
                                                           const std::string& session_id,
                                                           ListenerList& listeners) {
  // A caller whose scope has already ended sends nothing: the command could
  // still act on the page (a click) after its caller has given up.
  if (scope.ended()) return core::fail(scope.reason());
  const std::int64_t id = next_id();

  // The reply listener goes in before the command is queued: the reply can
  // then not arrive unseen, however fast the browser answers. It ends
  // `waiter` when the reply is in the slot; `waiter` also ends with the
  // caller's scope, after which the listener is dropped uncalled, so a late
  // reply reaches nobody.
  struct Slot {
    core::Mutex mu;
    std::optional<core::Message> reply GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  const core::Scope waiter = scope.child();
  listeners.add(waiter, [slot, waiter, id](const Inbound& item) {
    if (item.reply == nullptr || item.reply->id != id) return;
    {
      core::MutexLock lock(slot->mu);
      slot->reply = *item.reply;
    }
    waiter.end();
  });

  core::Message command;
  command.id = id;
  command.session_id = session_id;
  command.method = std::string(method);
  if (!params.is_null()) command.params = std::move(params);
  core::Status queued = router_queue_.put(RouterInput{Outgoing{std::move(command)}}, scope);
  if (!queued) return core::fail(queued.error());

  waiter.wait_ended();
  std::optional<core::Message> reply;
  {
    core::MutexLock lock(slot->mu);
    reply = std::move(slot->reply);
  }
  if (!reply) return core::fail(scope.reason());
  if (reply->error)
    return core::fail(core::Error::protocol(reply->error->code, reply->error->message));
  if (!reply->result) return nlohmann::json::object();
  return std::move(*reply->result);
}

void BrowserSession::read_loop() {
  const std::stop_token stop = router_scope_.token();
  for (;;) {
    core::Result<std::optional<core::Message>> read = conn_->read_message();
    if (!read) {
      // What the browser sent that ends the session (garbage, a message over
      // the cap) is worth a line, once: the jobs waiting on the session only
      // see it end. A closed or broken socket is the normal way for a
      // session to end and is not.
      const core::ErrorKind kind = read.error().kind();
      if (kind == core::ErrorKind::kJsonSyntax || kind == core::ErrorKind::kBadMessage ||
          kind == core::ErrorKind::kMessageTooLarge) {
        core::log::error("the browser's connection ends: " + read.error().text());
      }
      break;
    }
    if (!read->has_value()) break;  // the browser closed the connection
    core::Message message = std::move(**read);

    if (!message.session_id.empty() && (!message.method.empty() || message.id != 0)) {
      // A page's message: forwarded undecoded; its event task decodes it.
      if (!router_queue_.put(RouterInput{PageMessage{std::move(message)}}, stop)) break;
    } else if (!message.method.empty()) {
      core::Result<contract::Event> event = contract::decode_event(std::move(message));
      if (!event) {
        core::log::error(event.error().text());
        continue;
      }
      listeners_.dispatch(Inbound{.event = &*event});
      if (const auto* detached = std::get_if<contract::DetachedFromTarget>(&event->data)) {
        if (!router_queue_.put(RouterInput{RemovePage{detached->session_id}}, stop)) break;
      }
    } else if (message.id != 0) {
      listeners_.dispatch(Inbound{.reply = &message});
    } else {
      core::log::error("ignoring malformed incoming message (missing id or method): " +
                       core::describe(message));
    }
  }
  lost_->raise();
  router_scope_.end();
}

void BrowserSession::route_loop() {
  struct Route {
    std::shared_ptr<InboundQueue> inbound;
    core::Scope page_life;
  };
  // Only this thread touches the table, so it needs no lock.
  std::unordered_map<std::string, Route> table;
  const std::stop_token stop = router_scope_.token();

  while (!stop.stop_requested()) {
    std::optional<RouterInput> input = router_queue_.take(stop);
    if (!input) break;

    if (auto* outgoing = std::get_if<Outgoing>(&*input)) {
      // The caller keeps waiting for a reply that will not come; its scope
      // ends that wait.
      core::Status written = conn_->write_message(outgoing->message);
      if (!written) core::log::error(written.error().text());
    } else if (auto* enter = std::get_if<EnterPage>(&*input)) {
      if (table.contains(enter->session_id)) {
        core::log::error("executor for " + core::quote(enter->session_id) + " already exists");
      }
      table.insert_or_assign(enter->session_id, Route{enter->inbound, enter->page_life});
      enter->entered->raise();
    } else if (auto* remove = std::get_if<RemovePage>(&*input)) {
      if (table.erase(remove->session_id) == 0) {
        core::log::error("executor for " + core::quote(remove->session_id) + " doesn't exist");
      }
    } else if (auto* page_message = std::get_if<PageMessage>(&*input)) {
      auto route = table.find(page_message->message.session_id);
      // Sessions the browser attached on its own (frames, workers) are not
      // ours; nor are those of a page session already destroyed.
      if (route == table.end() || route->second.page_life.ended()) continue;
      // A full inbound queue holds up the router rather than lose a message.
      EitherStop either(stop, route->second.page_life.token());
      if (!route->second.inbound->put(std::move(page_message->message), either.token()) &&
          stop.stop_requested()) {
        break;
      }
    }
  }
  (void)conn_->close_connection();
}

}  // namespace browser::routing
