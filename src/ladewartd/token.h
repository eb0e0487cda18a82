#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ladewartd {

// The token in the file at `path`: its content without surrounding white
// space. An unreadable file or an empty token is an error that names the
// file.
core::Result<std::string> read_token_file(const std::string& path);

}  // namespace ladewartd
