/*
 * Runs a page function on one node and turns the browser's reply into a C++ value or an error.
 * call_on_node works in a fixed order: resolve the node to an object id, call the function on that
 * id, decode the result, release the id. A reported exception becomes an error before any
 * decoding, and decode_result does the only write to the destination. Each step before the release
 * returns at its first error, so the commands after it are not sent.
 */
#include "browser/actions/remote_object.h"

#include "browser/actions/reply.h"
#include "browser/contract/commands.h"
#include "browser/session/session.h"
#include "core/format.h"

namespace browser::actions {
namespace {

using nlohmann::json;

// "exception %q (%d:%d)", plus ": %s" with the thrown object's description
// when the details carry the object.
core::Error exception_error(const json& details) {
  auto text = read_text(details, "text");
  if (!text) return text.error();
  auto line = read_integer(details, "lineNumber");
  if (!line) return line.error();
  auto column = read_integer(details, "columnNumber");
  if (!column) return column.error();
  std::string message = "exception " + core::quote(*text) + " (" + std::to_string(*line) + ":" +
                        std::to_string(*column) + ")";
  auto it = details.find("exception");
  if (it != details.end() && !it->is_null()) {
    auto description = read_text(*it, "description");
    if (!description) return description.error();
    message += ": " + *description;
  }
  return core::Error(std::move(message));
}

}  // namespace

std::string bounded_text_function(std::size_t max_units) {
  if (max_units == 0) return std::string(kTextFunction);
  const std::string n = std::to_string(max_units);
  // The cut moves back one unit when the last unit kept would be a high surrogate (0xD800 to
  // 0xDBFF), whose other half lies past the cut. With max_units 4 and a text of a, b, c, an emoji
  // of two units and d, the length is 6, the unit at index 3 is a high surrogate, and the page
  // returns abc.
  return "function text() {\n"
         "    if (this.offsetWidth || this.offsetHeight || this.getClientRects().length) {\n"
         "        const text = this.innerText;\n"
         "        if (text.length <= " + n + ") return text;\n"
         "        const last = text.charCodeAt(" + n + " - 1);\n"
         "        return text.slice(0, last >= 0xD800 && last <= 0xDBFF ? " +
         n + " - 1 : " + n + ");\n"
         "    }\n"
         "    return '';\n"
         "}\n";
}

core::Status decode_result(const json& remote_object, Destination destination) {
  auto it = remote_object.is_object() ? remote_object.find("value") : remote_object.end();
  if (!remote_object.is_object() || it == remote_object.end()) {
    // A type that is missing or not a string also ends in the null value error: the first reads as
    // an empty text, the second fails to read.
    auto type = read_text(remote_object, "type");
    if (type && *type == "undefined") return core::fail("encountered an undefined value");
    return core::fail("encountered a null value");
  }
  const json& value = *it;
  if (value.is_null()) return {};
  // When this is null the variant holds the text pointer, its only other alternative, so the
  // std::get below cannot throw.
  if (bool** flag = std::get_if<bool*>(&destination)) {
    if (!value.is_boolean()) return core::fail(type_mismatch(value, "bool"));
    **flag = value.get<bool>();
    return {};
  }
  std::string* text = std::get<std::string*>(destination);
  if (!value.is_string()) return core::fail(type_mismatch(value, "string"));
  *text = value.get<std::string>();
  return {};
}

core::Status call_on_node(const core::Scope& scope, NodeId node, std::string_view function,
                          Destination destination) {
  auto resolved =
      session::execute_command(scope, contract::kDomResolveNode, json{{"nodeId", node}});
  if (!resolved) return core::fail(resolved.error());
  auto object = read_object(*resolved, "object");
  if (!object) return core::fail(object.error());
  auto object_id = read_text(*object, "objectId");
  if (!object_id) return core::fail(object_id.error());

  // Returned by value, so no second remote object needs releasing; silent,
  // so a throwing function does not pause the page.
  json params = {{"functionDeclaration", std::string(function)},
                 {"objectId", *object_id},
                 {"silent", true},
                 {"returnByValue", true},
                 {"generatePreview", false},
                 {"userGesture", false},
                 {"awaitPromise", false},
                 {"throwOnSideEffect", false}};
  auto called =
      session::execute_command(scope, contract::kRuntimeCallFunctionOn, std::move(params));
  if (!called) return core::fail(called.error());
  // Must come before the result is read, or the reply to a function that threw could be decoded as
  // if it had returned normally.
  auto details = called->find("exceptionDetails");
  if (details != called->end() && !details->is_null()) {
    return core::fail(exception_error(*details));
  }
  auto result = read_object(*called, "result");
  if (!result) return core::fail(result.error());
  if (auto decoded = decode_result(*result, destination); !decoded) return decoded;

  // The page keeps the resolved object alive until it is released. Nothing
  // depends on the release, so its outcome is not looked at.
  (void)session::execute_command(scope, contract::kRuntimeReleaseObject,
                                 json{{"objectId", *object_id}});
  return {};
}

}  // namespace browser::actions
