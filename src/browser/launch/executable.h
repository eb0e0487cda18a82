#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace browser::launch {

// The browser executable: the first of the known Chromium-family names found
// along `path_env` (a PATH value) or the first absolute candidate that
// exists, else the bare name "google-chrome" (which then fails at launch).
// Only absolute PATH entries count, and only executable regular files.
std::string choose_executable(std::string_view path_env);

// The file to execute for `name`: itself when it contains a slash, else the
// first executable regular file of that name in an absolute entry of
// `path_env`. Fails with exec: "NAME": executable file not found in $PATH.
core::Result<std::string> look_path(const std::string& name, std::string_view path_env);

}  // namespace browser::launch
