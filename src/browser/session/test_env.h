#pragma once

// Helpers shared by the session tests (scripted and real browser): a private
// temporary directory that also serves as TMPDIR for the launches, and a
// wait on a condition with a generous deadline.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/eventually.h"

namespace browser::session::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end. With `as_tmpdir` it is made TMPDIR for its
// lifetime, so the profile directories of the launches land inside it and
// what they leave behind can be seen.
class TempDir {
 public:
  explicit TempDir(bool as_tmpdir = false) : as_tmpdir_(as_tmpdir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "session-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (as_tmpdir_) {
      const char* old = getenv("TMPDIR");
      if (old != nullptr) old_tmpdir_ = old;
      had_tmpdir_ = old != nullptr;
      setenv("TMPDIR", path_.c_str(), 1);
    }
  }
  ~TempDir() {
    if (as_tmpdir_) {
      if (had_tmpdir_) {
        setenv("TMPDIR", old_tmpdir_.c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  bool empty() const {
    std::error_code ec;
    return std::filesystem::is_empty(path_, ec) && !ec;
  }

 private:
  bool as_tmpdir_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
  std::string path_;
};

using support::eventually;

// True when no process with this id exists any more (it has exited and been
// reaped).
inline bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// True when some process of the machine has `needle` on its command line
// (the browser's helper processes carry the profile path).
inline bool any_process_mentions(const std::string& needle) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace browser::session::testing
