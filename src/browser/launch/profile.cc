#include "browser/launch/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace browser::launch {
namespace {

// The name of a fresh profile is this, the pid of the run, a dash and a
// random number, all decimal.
constexpr std::string_view kProfilePrefix = "ladewart-";
constexpr int kNameAttempts = 10000;
constexpr auto kRemoveRetryFor = std::chrono::seconds(1);
constexpr auto kRemoveRetryGap = std::chrono::milliseconds(20);

std::uint32_t random_number() {
  struct Engine {
    core::Mutex mu;
    std::mt19937 engine GUARDED_BY(mu){std::random_device{}()};
  };
  static Engine shared;
  core::MutexLock lock(shared.mu);
  return shared.engine();
}

// The number of a plain decimal field: digits only, no sign, no leading
// zero (except "0" itself), within `T`.
template <class T>
std::optional<T> plain_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pid in a name of create_profile_dir's exact form, or nullopt.
std::optional<pid_t> profile_owner(std::string_view name) {
  if (!name.starts_with(kProfilePrefix)) return std::nullopt;
  name.remove_prefix(kProfilePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<pid_t> pid = plain_decimal<pid_t>(name.substr(0, dash));
  if (!pid || *pid <= 0) return std::nullopt;
  if (!plain_decimal<std::uint32_t>(name.substr(dash + 1))) return std::nullopt;
  return pid;
}

// Gone for certain only on ESRCH. EPERM means a process of another user has
// that pid now (a reused pid, most likely): kept, a later sweep looks again.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the entry `name` of the directory `parent` with everything below
// it, working relative to open directories so that no path is looked up
// again for every file (a profile holds some 200 entries). A symbolic link is
// removed, never followed: directories are opened with O_NOFOLLOW. Goes on
// past failures and keeps the first one's errno in `failure`.
void remove_entry(int parent, const char* name, int& failure) {
  auto note = [&failure](int error) {
    if (failure == 0) failure = error;
  };
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR) {
    note(errno);
    return;
  }
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) note(errno);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    note(errno);
    ::close(fd);
    return;
  }
  // Entries removed while the directory is read are the ones already read;
  // whatever a writer adds meanwhile is left to the caller's next attempt.
  while (dirent* entry = ::readdir(dir)) {
    const char* child = entry->d_name;
    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
    remove_entry(::dirfd(dir), child, failure);
  }
  ::closedir(dir);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
}

// A tree taken apart for removal: its directories (each held open, in the
// order found, parents before children) and the other entries in them.
struct OpenTree {
  struct Dir {
    int parent;  // index into dirs, or -1 for the top
    std::string name;
    int fd;
    int depth;  // 0 for the top
  };
  std::vector<Dir> dirs;
  std::vector<std::pair<int, std::string>> files;  // (index into dirs, name)

  OpenTree() = default;
  OpenTree(const OpenTree&) = delete;
  OpenTree& operator=(const OpenTree&) = delete;
  ~OpenTree() {
    for (const Dir& d : dirs) {
      if (d.fd >= 0) ::close(d.fd);
    }
  }
};

// Reads the tree below the open directory dirs[index] into `tree`; false
// when a directory cannot be read or too many are open, and then the serial
// removal does the rest.
bool read_tree(OpenTree& tree, int index) {
  constexpr std::size_t kMaxOpenDirs = 256;
  int fd = ::dup(tree.dirs[index].fd);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const char* child = entry->d_name;
    if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), child, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      tree.files.emplace_back(index, child);
      continue;
    }
    if (tree.dirs.size() >= kMaxOpenDirs) {
      ok = false;
      break;
    }
    int child_fd = ::openat(::dirfd(dir), child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) {
      ok = false;
      break;
    }
    tree.dirs.push_back({index, child, child_fd, tree.dirs[index].depth + 1});
    if (!read_tree(tree, static_cast<int>(tree.dirs.size()) - 1)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

// Unlinks `entries` (directory index, name) of `tree` with up to kThreads
// threads at once; `flags` as for unlinkat. Failures are left to the serial
// pass that follows.
void unlink_in_parallel(const OpenTree& tree,
                        const std::vector<std::pair<int, std::string>>& entries, int flags) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEntriesPerThread = 4;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      ::unlinkat(tree.dirs[entries[i].first].fd, entries[i].second.c_str(), flags);
    }
  };
  const std::size_t helpers = std::min(kThreads - 1, entries.size() / kEntriesPerThread);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; this one works too
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

// Removes the tree with several threads at once. On a file system that
// discards freed blocks at once (ext4 mounted with "discard", common on
// virtual machines and SSDs), each unlink of a file with data waits for the
// device: some 3 ms here, 0.6 s for the 200 files of a Chromium profile,
// all at the end of a run. The waits overlap when the unlinks come from
// several threads.
void remove_tree_in_parallel(int parent_fd, const char* name) {
  OpenTree tree;  // closes what is still open on the way out
  int top = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  tree.dirs.push_back({-1, name, top, 0});
  read_tree(tree, 0);  // what it could not read, the serial pass removes
  // Each directory holds a block of its own, freed (and discarded) like a
  // file's: a level of directories goes at once, the deepest level first.
  std::vector<std::vector<std::pair<int, std::string>>> levels;
  for (std::size_t i = 1; i < tree.dirs.size(); ++i) {
    const OpenTree::Dir& d = tree.dirs[i];
    if (levels.size() < static_cast<std::size_t>(d.depth)) levels.resize(d.depth);
    levels[d.depth - 1].emplace_back(d.parent, d.name);
  }
  unlink_in_parallel(tree, tree.files, 0);
  for (std::size_t level = levels.size(); level-- > 0;) {
    // Closed first: ext4 puts a directory that is still open when removed
    // on its orphan list, one at a time under a file-system-wide lock,
    // which made the removal of a profile's 60 directories take 200 ms.
    for (std::size_t i = 1; i < tree.dirs.size(); ++i) {
      if (tree.dirs[i].depth == static_cast<int>(level) + 1) {
        ::close(tree.dirs[i].fd);
        tree.dirs[i].fd = -1;
      }
    }
    unlink_in_parallel(tree, levels[level], AT_REMOVEDIR);
  }
}

// remove_entry for a path: the entry named by its last component, in the
// directory that the rest names. 0 or the errno of the first failure.
int remove_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno == ENOENT ? 0 : errno;
  // The parallel pass does the bulk; the serial one removes what is left
  // (the top directory, whatever it could not reach) and reports failures.
  remove_tree_in_parallel(parent_fd, name.c_str());
  int failure = 0;
  remove_entry(parent_fd, name.c_str(), failure);
  ::close(parent_fd);
  return failure;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

core::Result<std::string> create_profile_dir(const std::string& root) {
  const std::string prefix =
      root + "/" + std::string(kProfilePrefix) + std::to_string(getpid()) + "-";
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

core::Status remove_profile_dir(const std::string& dir) {
  const auto give_up_at = std::chrono::steady_clock::now() + kRemoveRetryFor;
  for (;;) {
    // A symbolic link inside the tree is removed, not what it points to, so
    // a link that a page or the browser made leads nowhere outside.
    const int failure = remove_path(dir);
    if (!entry_exists(dir)) return {};
    if (std::chrono::steady_clock::now() >= give_up_at) {
      // Without an error the removal raced a writer that refilled the tree.
      std::string reason = failure != 0 ? std::strerror(failure) : "files keep appearing in it";
      return core::fail("could not remove the profile directory " + dir + ": " + reason);
    }
    std::this_thread::sleep_for(kRemoveRetryGap);
  }
}

void remove_profile_dir_early(const std::string& dir) { (void)remove_path(dir); }

void sweep_stale_profiles(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());  // close-on-exec
  if (dir == nullptr) return;
  const pid_t self = getpid();
  const uid_t user = geteuid();
  while (dirent* entry = ::readdir(dir)) {
    std::optional<pid_t> owner = profile_owner(entry->d_name);
    if (!owner || *owner == self || !process_gone(*owner)) continue;
    // Looked at without following a link: a symbolic link of that name is
    // not a profile, whatever it points to.
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != user) continue;
    // A helper of the killed run may still be on its way out and write into
    // the profile for a moment after its main process went: looked at again
    // briefly, as at the end of a run.
    const auto give_up_at = std::chrono::steady_clock::now() + kRemoveRetryFor;
    for (;;) {
      int failure = 0;
      remove_entry(::dirfd(dir), entry->d_name, failure);
      struct stat left {};
      if (::fstatat(::dirfd(dir), entry->d_name, &left, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (std::chrono::steady_clock::now() >= give_up_at) break;
      std::this_thread::sleep_for(kRemoveRetryGap);
    }
  }
  ::closedir(dir);
}

}  // namespace browser::launch
