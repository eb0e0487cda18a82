#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "browser/connection/byte_stream.h"
#include "core/error.h"

namespace browser::connection {

// The opening handshake of a WebSocket client: an HTTP/1.1 upgrade request
// and the check of the server's answer.

// A fresh Sec-WebSocket-Key: 16 random bytes in standard base64 (24 chars).
core::Result<std::string> make_handshake_key();

// The Sec-WebSocket-Accept value a server must answer `key` with: base64 of
// the SHA-1 of the key followed by the protocol's fixed GUID.
std::string accept_key_for(std::string_view key);

// The request, byte for byte. `host` is the host part of the endpoint as
// written (port included), `target` its path and query. Exactly these five
// headers: the browser refuses a request with an Origin header, and we ask
// for no subprotocol or extension.
std::string build_handshake_request(std::string_view host, std::string_view target,
                                    std::string_view key);

// Where the response head ends: the index just past its empty line, or npos
// while the head is incomplete. Lines end with "\n", optionally "\r\n".
std::size_t find_head_end(std::string_view bytes);

// Checks the status line ("HTTP/1.x 101 ..." with x >= 1).
core::Status check_status_line(std::string_view line);

// Checks a complete response head (status line and header lines, as found by
// find_head_end) against the request's key.
core::Status check_handshake_response(std::string_view head, std::string_view key);

// Runs the handshake over `stream`: writes the request, reads the response
// head and checks it. Returns the bytes that arrived behind the head, which
// already belong to the first frames.
core::Result<std::string> perform_handshake(ByteStream& stream, std::string_view host,
                                            std::string_view target);

}  // namespace browser::connection
