#include "browser/launch/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace browser::launch {
namespace {

constexpr int kNameAttempts = 10000;
constexpr auto kRemoveRetryFor = std::chrono::seconds(1);
constexpr auto kRemoveRetryGap = std::chrono::milliseconds(20);

std::uint32_t random_number() {
  static std::mutex mu;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return engine();
}

}  // namespace

std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

core::Result<std::string> create_profile_dir(const std::string& root) {
  const std::string prefix = root + "/ladewart-" + std::to_string(getpid()) + "-";
  std::string path;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = prefix + std::to_string(random_number());
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) break;
  }
  return core::fail("mkdir " + path + ": " + std::strerror(errno));
}

std::string browser_temp_dir(const std::string& profile_dir) {
  // Chromium puts a Unix socket into its temporary directory at
  // "<dir>/org.chromium.Chromium.XXXXXX/SingletonSocket" and refuses to start
  // when that path exceeds a socket address (107 bytes); 45 of them are its
  // own. With a longer TMPDIR the browser keeps the inherited one.
  constexpr std::size_t kMaxLength = 107 - 45;
  std::string dir = profile_dir + "/tmp";
  return dir.size() <= kMaxLength ? dir : "";
}

void remove_profile_dir(const std::string& dir) {
  const auto give_up_at = std::chrono::steady_clock::now() + kRemoveRetryFor;
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (std::filesystem::symlink_status(dir, ec).type() == std::filesystem::file_type::not_found) {
      return;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) return;
    std::this_thread::sleep_for(kRemoveRetryGap);
  }
}

}  // namespace browser::launch
