#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ladewartd {

// The token in the file at `path`: its content without surrounding white
// space. An unreadable file or an empty token is an error that names the
// file.
core::Result<std::string> read_token_file(const std::string& path);

// The same for any secret kept in a file (the MQTT password): `what` names
// the file in the errors ("token file", "MQTT password file"). The secret
// itself is never part of an error.
core::Result<std::string> read_secret_file(const std::string& path, std::string_view what);

}  // namespace ladewartd
