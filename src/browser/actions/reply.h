#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace browser::actions {

// Reading members of a command's reply the way the protocol's own decoders
// do: a missing (or null) member reads as its zero value, a member of the
// wrong JSON type is an error ("json: cannot unmarshal <type> into <what>").
// Nothing here throws, whatever the browser sent.

core::Result<std::string> read_text(const nlohmann::json& object, std::string_view key);
core::Result<std::int64_t> read_integer(const nlohmann::json& object, std::string_view key);
core::Result<std::vector<std::int64_t>> read_integers(const nlohmann::json& object,
                                                      std::string_view key);
// An object member; an empty object when absent or null.
core::Result<nlohmann::json> read_object(const nlohmann::json& object, std::string_view key);

// The error for a JSON value of the wrong type; `want` names the expected
// type, e.g. "json: cannot unmarshal number into string".
core::Error type_mismatch(const nlohmann::json& value, std::string_view want);

}  // namespace browser::actions
