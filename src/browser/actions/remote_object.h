#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/scope.h"

namespace browser::actions {

// A node of the page as the actions know it: its id in the page session's
// node table (valid until the document is replaced).
using NodeId = std::int64_t;

// The page functions run on a node with Runtime.callFunctionOn. Both test
// the element's rendering the same way: a width, a height or any client
// rectangle (so an empty inline element still counts).
inline constexpr std::string_view kVisibleFunction =
    "function visible() {\n"
    "    return Boolean(this.offsetWidth || this.offsetHeight || this.getClientRects().length);\n"
    "}\n";
inline constexpr std::string_view kTextFunction =
    "function text() {\n"
    "    if (this.offsetWidth || this.offsetHeight || this.getClientRects().length) {\n"
    "        return this.innerText;\n"
    "    }\n"
    "    return '';\n"
    "}\n";

// kTextFunction returning at most the first `max_units` UTF-16 code units of
// the text (never half a surrogate pair), so that a page of many megabytes
// never crosses the debugging pipe whole; 0: kTextFunction itself.
std::string bounded_text_function(std::size_t max_units);

// Where a page function's result goes: a flag (visibility) or a text
// (read_text). Borrowed; must outlive the call.
using Destination = std::variant<bool*, std::string*>;

// Decodes a remote object returned by value into `destination`: a boolean
// into a flag, a string into a text; a null value leaves the destination
// as it is; any other type is an error. Without a value: "encountered an
// undefined value" for type "undefined", else "encountered a null value".
core::Status decode_result(const nlohmann::json& remote_object, Destination destination);

// Resolves the node to a remote object, calls `function` on it with the
// result returned by value, decodes that into `destination` and releases the
// object. A thrown exception fails with "exception %q (%d:%d)[: %s]". The
// object is released only after a successful decode; release errors are
// ignored.
core::Status call_on_node(const core::Scope& scope, NodeId node, std::string_view function,
                          Destination destination);

}  // namespace browser::actions
