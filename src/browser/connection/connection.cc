#include "browser/connection/connection.h"

#include <stop_token>

#include "browser/connection/endpoint.h"
#include "browser/connection/handshake.h"
#include "browser/connection/pipe_connection.h"
#include "browser/connection/tcp_stream.h"
#include "browser/connection/websocket_connection.h"

namespace browser::connection {

core::Result<std::unique_ptr<Connection>> dial_devtools(const core::Scope& scope,
                                                        std::string_view address) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return core::fail(endpoint.error());
  auto stream = connect_tcp(scope, endpoint->host, endpoint->port);
  if (!stream) return core::fail(stream.error());

  core::Result<std::string> leftover = core::fail("handshake not run");
  {
    // Ending the scope shuts the socket down, which wakes the handshake's
    // read or write; the failure is then reported as the scope's reason.
    SocketStream* raw = stream->get();
    std::stop_callback on_end(scope.token(), [raw] { raw->shutdown(); });
    leftover = perform_handshake(**stream, endpoint->authority, endpoint->target);
  }
  // Checked after the callback is gone: a scope that ended at any moment of
  // the handshake may have shut the stream down, so it must not be handed out.
  if (scope.ended()) return core::fail(scope.reason());
  if (!leftover) return core::fail(leftover.error());
  return std::unique_ptr<Connection>(
      std::make_unique<WebSocketConnection>(std::move(*stream), std::move(*leftover)));
}

core::Result<std::unique_ptr<Connection>> open_pipe_connection(core::UniqueFd from_browser,
                                                               core::UniqueFd to_browser) {
  auto stream = SocketStream::adopt(std::move(from_browser), std::move(to_browser));
  if (!stream) return core::fail(stream.error());
  return std::unique_ptr<Connection>(std::make_unique<PipeConnection>(std::move(*stream)));
}

}  // namespace browser::connection
