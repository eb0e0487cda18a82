#include "browser/actions/load_page.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "browser/actions/load_wait.h"
#include "browser/actions/reply.h"
#include "browser/contract/commands.h"
#include "browser/page_state/page_state.h"
#include "core/mutex.h"
#include "core/trace.h"

namespace browser::actions {
namespace {

// The wait state shared between the listener (on the page session's event
// task) and the action's thread. The listener outlives load_page's return
// only until its scope's end is noticed by the next dispatch, hence the
// shared ownership.
struct SharedWait {
  explicit SharedWait(std::string top_frame_id) : wait(std::move(top_frame_id)) {}
  core::Mutex mu;
  LoadWait wait GUARDED_BY(mu);
};

// The inner step: Page.navigate with the url alone. The reply's frameId and
// loaderId are not used; the loader is learnt from the events instead, since
// most of them arrive before this reply.
session::Action navigate(std::string url) {
  return [url = std::move(url)](const core::Scope& scope) -> core::Status {
    auto reply =
        session::execute_command(scope, contract::kPageNavigate, nlohmann::json{{"url", url}});
    if (!reply) return core::fail(reply.error());
    auto error_text = read_text(*reply, "errorText");
    if (!error_text) return core::fail(error_text.error());
    if (!error_text->empty()) return core::fail("page load error " + *error_text);
    return {};
  };
}

}  // namespace

session::Action load_page(std::string url) {
  return [url = std::move(url)](const core::Scope& scope) -> core::Status {
    std::shared_ptr<page_state::PageState> state = session::page_state_of(scope);
    if (!state) return core::fail("invalid target");
    auto shared = std::make_shared<SharedWait>(state->top_frame_id());

    // Ends when a finishing event was handled, when the page scope ends, or
    // when this function returns; whichever is first.
    core::Scope listener_scope = scope.child();
    struct EndOnReturn {
      core::Scope s;
      ~EndOnReturn() { s.end(); }
    } end_on_return{listener_scope};

    // Registered before the navigation is sent, so that no event of it is
    // missed. The listener only updates the wait state and ends its scope.
    auto listened =
        session::listen_page(listener_scope, [shared, listener_scope](const routing::Inbound& in) {
          if (in.event == nullptr) return;
          bool finished;
          {
            core::MutexLock lock(shared->mu);
            finished = shared->wait.on_event(*in.event);
          }
          if (finished) listener_scope.end();
        });
    if (!listened) return core::fail(listened.error());

    core::trace::phase("navigation sent");
    auto sent = session::run_task_list(scope, {navigate(url)});
    if (!sent) return core::fail(sent.error());

    listener_scope.wait_ended();
    core::MutexLock lock(shared->mu);
    if (const auto& failure = shared->wait.load_failure()) return core::fail(*failure);
    if (shared->wait.load_done()) {
      core::trace::phase("load event");
      return {};
    }
    return core::fail(scope.reason());
  };
}

}  // namespace browser::actions
