#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ladewartd {

// The token in the file at `path`: its content without surrounding white
// space. An unreadable file or an empty token is an error that names the
// file.
core::Result<std::string> read_token_file(const std::string& path);

// `text` without leading and trailing white space.
std::string trim(std::string_view text);

}  // namespace ladewartd
