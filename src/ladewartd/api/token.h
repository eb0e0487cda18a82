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

// The SHA-256 digest of `text`, as raw bytes; empty if libcrypto fails. What
// the service keeps of a token or a session id: digests have one length
// whatever the secret's, so comparing them in constant time tells an
// attacker nothing about it, its length included.
std::string sha256(std::string_view text);

}  // namespace ladewartd
