#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace core {

// The error member of a DevTools reply.
struct ProtocolError {
  std::int64_t code = 0;
  std::string message;
};

// One DevTools protocol message, in either direction. A command has id and
// method (and session_id when it goes to a page); a reply has id and result
// or error; an event has method and params. Absent members are 0, empty or
// nullopt. params and result are present even when they are an empty object:
// the browser sends "params":{} for events without parameters, and those
// must not look absent on reading (only the writer leaves empty ones out).
struct Message {
  std::int64_t id = 0;
  std::string session_id;
  std::string method;
  std::optional<nlohmann::json> params;
  std::optional<nlohmann::json> result;
  std::optional<ProtocolError> error;
};

// The %#v of a message: every member with its name and value, on one line,
// e.g. Message{ID:0, SessionID:"", Method:"", Params:nil, Result:nil, Error:nil}.
std::string describe(const Message& message);

}  // namespace core
