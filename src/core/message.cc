/*
 * Renders a message as one line of text in a fixed member order, writing nil for what is absent,
 * so that an empty object, dumped as {}, stays distinct from a missing one.
 */
#include "core/message.h"

#include "core/format.h"

namespace core {
namespace {

std::string describe_raw(const std::optional<nlohmann::json>& raw) {
  if (!raw) return "nil";
  // The replace handler substitutes U+FFFD for invalid UTF-8, where dump's default would throw.
  return quote(raw->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string describe(const Message& message) {
  std::string out = "Message{ID:" + std::to_string(message.id);
  out += ", SessionID:" + quote(message.session_id);
  out += ", Method:" + quote(message.method);
  out += ", Params:" + describe_raw(message.params);
  out += ", Result:" + describe_raw(message.result);
  out += ", Error:";
  if (message.error) {
    out += "&ProtocolError{Code:" + std::to_string(message.error->code) +
           ", Message:" + quote(message.error->message) + "}";
  } else {
    out += "nil";
  }
  out += "}";
  return out;
}

}  // namespace core
