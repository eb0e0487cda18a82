#pragma once

// Helpers of the service's end-to-end tests: a private temporary directory
// for the browser's profile and a look at the processes that name it.

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

namespace ladewartd::e2e {

class TempDir {
 public:
  explicit TempDir(const char* tag) {
    std::string pattern = std::string("/tmp/ladewartd-") + tag + "-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    return out;
  }

 private:
  std::string path_;
};

// Pids of the processes whose command line contains `text` (a browser names
// its profile directory in --user-data-dir).
inline std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (buffer.str().find(text) != std::string::npos) found.push_back(std::stoi(pid));
  }
  ::closedir(proc);
  return found;
}

// Polls `done` every few milliseconds until it holds or `bound` has passed;
// true when it holds. For states no one notifies about (a process gone, a
// directory emptied).
template <class Pred>
bool eventually(Pred done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ladewartd::e2e
