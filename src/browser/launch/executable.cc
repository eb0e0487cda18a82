#include "browser/launch/executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/format.h"

namespace browser::launch {
namespace {

// The headless shells first: the same engine without the desktop browser
// around it, quicker to start and about half the memory. Debian ships it
// as chromium-headless-shell.
constexpr std::array<const char*, 13> kCandidates = {
    "headless_shell",         "headless-shell",         "chromium-headless-shell",
    "chromium",               "chromium-browser",       "google-chrome",
    "google-chrome-stable",   "google-chrome-beta",     "google-chrome-unstable",
    "/usr/bin/google-chrome", "/usr/local/bin/chrome",  "/snap/bin/chromium",
    "chrome",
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

core::Result<std::string> named_browser(const std::string& name, std::string_view path_env) {
  std::string found;
  if (name.find('/') == std::string::npos) {
    found = search_path(name, path_env);
  } else if (name.front() == '/' && is_executable_file(name)) {
    found = name;
  }
  if (found.empty()) {
    return core::fail("LADEWART_BROWSER names no browser that can be run: " + core::quote(name) +
                      " (an absolute path, or a name found on the PATH, of an executable file)");
  }
  return found;
}

namespace {

// The words of a shell line, if it is made of plain words only (letters,
// digits and / . _ + - =) and the one quoted word "$@"; nullopt for
// anything else, so that no line whose meaning needs a shell passes.
std::optional<std::vector<std::string>> plain_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const bool plain =
        word.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-=") ==
        std::string::npos;
    if (!plain && word != "\"$@\"") return std::nullopt;
    words.push_back(word);
  }
  return words;
}

}  // namespace

bool is_headless_shell(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  return name == "headless_shell" || name == "headless-shell" ||
         name == "chromium-headless-shell" || name == "chrome-headless-shell";
}

std::string program_behind_launcher(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return path;
  // "#!/bin/sh" with or without options (Debian's has -e).
  if (!line.starts_with("#!/bin/sh") || (line.size() > 9 && line[9] != ' ' && line[9] != '\t')) {
    return path;
  }
  std::string target;
  std::size_t lines = 0;
  std::size_t read = line.size();
  while (std::getline(in, line)) {
    read += line.size() + 1;
    if (read > 4096) return path;  // not a small launcher
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (++lines > 1) return path;
    std::optional<std::vector<std::string>> words = plain_words(line);
    if (!words) return path;
    std::vector<std::string>& w = *words;
    if (!w.empty() && w.front() == "exec") w.erase(w.begin());
    if (w.size() != 2 || w[1] != "\"$@\"" || w[0].front() != '/') return path;
    target = w[0];
  }
  if (target.empty() || !is_executable_file(target)) return path;
  return target;
}

}  // namespace browser::launch
