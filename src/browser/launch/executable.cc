#include "browser/launch/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/format.h"

namespace browser::launch {
namespace {

constexpr std::array<const char*, 12> kCandidates = {
    "headless_shell",         "headless-shell",         "chromium",
    "chromium-browser",       "google-chrome",          "google-chrome-stable",
    "google-chrome-beta",     "google-chrome-unstable", "/usr/bin/google-chrome",
    "/usr/local/bin/chrome",  "/snap/bin/chromium",     "chrome",
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Searches only absolute PATH entries: a relative entry ("." or an empty one)
// would make the choice depend on the working directory, which a caller in
// an arbitrary directory must not be able to influence.
std::string search_path(std::string_view name, std::string_view path_env) {
  std::size_t start = 0;
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string choose_executable(std::string_view path_env) {
  for (const char* candidate : kCandidates) {
    std::string_view name = candidate;
    if (name.find('/') != std::string_view::npos) {
      if (is_executable_file(candidate)) return candidate;
      continue;
    }
    std::string found = search_path(name, path_env);
    if (!found.empty()) return found;
  }
  return "google-chrome";
}

core::Result<std::string> look_path(const std::string& name, std::string_view path_env) {
  if (name.find('/') != std::string::npos) return name;
  std::string found = search_path(name, path_env);
  if (found.empty()) {
    return core::fail("exec: " + core::quote(name) + ": executable file not found in $PATH");
  }
  return found;
}

}  // namespace browser::launch
