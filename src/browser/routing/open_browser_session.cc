#include <chrono>

#include "browser/routing/browser_session.h"
#include "core/format.h"
#include "core/trace.h"

namespace browser::routing {

// Kept apart from the session itself so that code using a session over a
// connection of its own (the tests) does not link the socket dialler.
core::Result<std::shared_ptr<BrowserSession>> open_browser_session(const core::Scope& page_scope,
                                                                   std::string_view endpoint) {
  // The deadline bounds the connection attempt only, not the session.
  const core::Scope dial_scope =
      page_scope.child_with_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  core::Result<std::unique_ptr<connection::Connection>> conn =
      connection::dial_devtools(dial_scope, endpoint);
  dial_scope.end();
  if (!conn) {
    return core::fail(conn.error().wrapped("could not dial " + core::quote(endpoint) + ": "));
  }
  core::trace::phase("WebSocket open");
  return std::make_shared<BrowserSession>(page_scope, std::move(*conn));
}

core::Result<std::shared_ptr<BrowserSession>> open_browser_session(const core::Scope& page_scope,
                                                                   core::UniqueFd from_browser,
                                                                   core::UniqueFd to_browser) {
  core::Result<std::unique_ptr<connection::Connection>> conn =
      connection::open_pipe_connection(std::move(from_browser), std::move(to_browser));
  if (!conn) return core::fail(conn.error().wrapped("could not open the DevTools pipe: "));
  core::trace::phase("pipe open");
  return std::make_shared<BrowserSession>(page_scope, std::move(*conn));
}

}  // namespace browser::routing
