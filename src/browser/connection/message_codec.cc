#include "browser/connection/message_codec.h"

#include <cstdint>
#include <limits>

#include "core/format.h"

namespace browser::connection {
namespace {

using nlohmann::json;

// How deeply a message's values may nest. The browser's messages nest a few
// dozen levels (a DOM tree adds two per element). Whatever handles a parsed
// value later (copying, comparing, writing it out) recurses once per level,
// so a message nested some ten thousand levels deep would overflow the
// reading thread's stack and end the process without its clean-up; deeper
// than this is refused as unreadable instead.
constexpr int kMaxNesting = 1000;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool left_out(const std::optional<json>& raw) {
  if (!raw) return true;
  const json& v = *raw;
  return v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

void append_member(std::string& out, std::string_view name, const std::string& value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
  out += value;
}

const char* type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "discarded";
    default: return "number";
  }
}

core::Error wrong_type(const json& v, std::string_view member, std::string_view wanted) {
  return core::Error("cannot decode " + std::string(type_name(v)) + " into member " +
                         core::quote(member) + " of type " + std::string(wanted),
                     core::ErrorKind::kBadMessage);
}

// An integer member that fits into int64; null leaves `out` at 0.
core::Status read_int(const json& v, std::string_view member, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return core::fail(wrong_type(v, member, "int64"));
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return core::fail(wrong_type(v, member, "int64"));
}

core::Status read_string(const json& v, std::string_view member, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::fail(wrong_type(v, member, "string"));
  out = v.get<std::string>();
  return {};
}

}  // namespace

std::string encode_message(const core::Message& message) {
  std::string out = "{";
  if (message.id != 0) append_member(out, "id", std::to_string(message.id));
  if (!message.session_id.empty()) append_member(out, "sessionId", dump(message.session_id));
  if (!message.method.empty()) append_member(out, "method", dump(message.method));
  if (!left_out(message.params)) append_member(out, "params", dump(*message.params));
  if (!left_out(message.result)) append_member(out, "result", dump(*message.result));
  if (message.error) {
    append_member(out, "error",
                  "{\"code\":" + std::to_string(message.error->code) +
                      ",\"message\":" + dump(message.error->message) + "}");
  }
  out += "}\n";
  return out;
}

core::Result<core::Message> decode_message(std::string_view text) {
  // Almost every message is valid already; only a broken one is copied.
  std::string repaired;
  if (!core::is_valid_utf8(text)) {
    repaired = core::to_valid_utf8(text);
    text = repaired;
  }
  json parsed;
  bool too_deep = false;
  try {
    // The parser itself keeps its nesting on the heap; the callback only
    // notes a value deeper than the limit and drops everything from there.
    parsed = json::parse(text, [&too_deep](int depth, json::parse_event_t, json&) {
      if (depth > kMaxNesting) too_deep = true;
      return !too_deep;
    });
  } catch (const json::exception& e) {
    // nlohmann's text starts with "[json.exception.parse_error.101] "; the
    // rest (position and what was expected) is what a reader can use.
    std::string_view what = e.what();
    if (std::size_t close = what.find("] "); !what.empty() && what.front() == '[' &&
                                              close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return core::fail(core::Error(std::string(what), core::ErrorKind::kJsonSyntax));
  }
  if (too_deep) {
    return core::fail(
        core::Error("message nests deeper than " + std::to_string(kMaxNesting) + " levels",
                    core::ErrorKind::kJsonSyntax));
  }
  if (!parsed.is_object()) {
    return core::fail(core::Error("cannot decode " + std::string(type_name(parsed)) +
                                      " into a DevTools message",
                                  core::ErrorKind::kBadMessage));
  }

  core::Message message;
  // Members are moved out of the parsed document: params and result may be
  // the whole of a large message (a document of thousands of nodes).
  for (auto& [name, value] : parsed.items()) {
    core::Status ok;
    if (name == "id") {
      ok = read_int(value, name, message.id);
    } else if (name == "sessionId") {
      ok = read_string(value, name, message.session_id);
    } else if (name == "method") {
      ok = read_string(value, name, message.method);
    } else if (name == "params") {
      message.params = std::move(value);
    } else if (name == "result") {
      message.result = std::move(value);
    } else if (name == "error") {
      if (value.is_null()) continue;
      if (!value.is_object()) {
        ok = core::fail(wrong_type(value, name, "object"));
      } else {
        core::ProtocolError error;
        if (auto code = value.find("code"); ok && code != value.end()) {
          ok = read_int(*code, "code", error.code);
        }
        if (auto msg = value.find("message"); ok && msg != value.end()) {
          ok = read_string(*msg, "message", error.message);
        }
        message.error = std::move(error);
      }
    }
    if (!ok) return core::fail(ok.error());
  }
  return message;
}

}  // namespace browser::connection
