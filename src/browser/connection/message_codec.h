#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/message.h"

namespace browser::connection {

// The JSON shape of a DevTools message on the wire.

// Compact JSON with the members in the order id, sessionId, method, params,
// result, error, followed by "\n". Left out: id 0, empty texts, a missing
// error, and params/result that are missing or would be written as {}, [],
// "" or null. Bytes that are not valid UTF-8 are written as U+FFFD.
std::string encode_message(const core::Message& message);

// One JSON object into a Message. Invalid UTF-8 becomes U+FFFD first.
// Members are matched by exact name; others are ignored; a JSON null counts
// as absent for id, sessionId, method and error. params and result are kept
// as they came, so "params":{} is present. Errors: text that is not JSON
// or nests deeper than 1000 levels (kind kJsonSyntax), and a member of the
// wrong type.
core::Result<core::Message> decode_message(std::string_view text);

}  // namespace browser::connection
