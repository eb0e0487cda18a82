/*
 * Finds, waits for and kills processes that a test left behind, using /proc. Each search takes a
 * fresh snapshot from command_lines() and filters it, either with mentions(), by text or working
 * directory, or by the --user-data-dir argument of browsers. Searches by text skip the calling
 * process, whose own arguments may hold the text. TempDir supplies a directory whose unique path
 * can serve as that text.
 */
#include "tests/support/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace support {
namespace {

// The pids of all processes and their command lines (arguments separated
// by NUL, as the kernel keeps them).
std::vector<std::pair<pid_t, std::string>> command_lines() {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    // Names made of digits alone are processes; entries such as /proc/meminfo are passed over.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended meanwhile, or a kernel thread, gives an empty command line and
    // stays in the list.
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    out.emplace_back(static_cast<pid_t>(std::stol(pid)), buffer.str());
  }
  ::closedir(proc);
  return out;
}

// "a\0b\0" gives "a" and "b": the closing NUL adds no empty argument, and a last argument without
// one is still taken.
std::vector<std::string> split_arguments(const std::string& cmdline) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// A process mentions a path when its command line names it or when it works
// inside it. The second catches the helpers of the headless shell: unlike
// chromium's, their command lines carry no --user-data-dir, but they inherit
// the working directory of the run that started the browser.
bool mentions(pid_t pid, const std::string& cmdline, const std::string& text) {
  if (cmdline.find(text) != std::string::npos) return true;
  std::error_code ec;
  const std::filesystem::path cwd =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  // The link cannot be read when the process is gone or belongs to someone else; that counts as no
  // mention.
  if (ec || text.empty() || text.front() != '/') return false;
  const std::string dir = cwd.string();
  // The added slash keeps "/tmp/a" from matching "/tmp/ab", while "/tmp/a/x" still matches.
  return dir == text || dir.starts_with(text + "/");
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp() replaces the six X in place, so it needs a writable string. On failure path_ stays
  // empty.
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The overload with an error code does not throw for file system errors, which a destructor must
  // not let out.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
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

std::vector<pid_t> pids_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  // An empty text would be found in every command line.
  if (text.empty()) return found;
  for (auto& [pid, cmdline] : command_lines()) {
    if (pid != ::getpid() && mentions(pid, cmdline, text)) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> processes_mentioning(const std::string& text) {
  std::vector<std::string> found;
  if (text.empty()) return found;
  for (auto& [pid, cmdline] : command_lines()) {
    if (pid == ::getpid() || !mentions(pid, cmdline, text)) continue;
    std::string shown = cmdline.substr(0, 120);
    for (char& c : shown) {
      if (c == '\0') c = ' ';
    }
    found.push_back(std::to_string(pid) + " " + shown);
  }
  return found;
}

std::vector<BrowserProcess> browser_processes_in(const std::string& dir) {
  std::vector<BrowserProcess> found;
  if (dir.empty()) return found;
  const std::string flag = "--user-data-dir=";
  // For "/tmp/t", the argument "--user-data-dir=/tmp/t/p1" gives the profile "/tmp/t/p1";
  // "/tmp/t2/p1" is left out.
  const std::string prefix = flag + dir + "/";
  for (auto& [pid, cmdline] : command_lines()) {
    BrowserProcess process;
    process.pid = pid;
    // Assumed until a --type= switch shows a helper; the switches may come in either order.
    process.main = true;
    for (const std::string& arg : split_arguments(cmdline)) {
      if (arg.starts_with(prefix)) process.profile = arg.substr(flag.size());
      if (arg.starts_with("--type=")) process.main = false;
    }
    if (!process.profile.empty()) found.push_back(process);
  }
  return found;
}

std::size_t distinct_profiles(const std::vector<BrowserProcess>& processes) {
  std::set<std::string> profiles;
  for (const BrowserProcess& p : processes) profiles.insert(p.profile);
  return profiles.size();
}

std::vector<std::string> wait_until_no_process_mentions(const std::string& text,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looked up once before the loop, so a limit of zero still gives a true picture.
  std::vector<std::string> left = processes_mentioning(text);
  // /proc offers nothing to wait on, so look again every few milliseconds.
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processes_mentioning(text);
  }
  return left;
}

void kill_processes_mentioning(const std::string& text) {
  // Vital here: an empty text would match, and kill, every process this user may signal.
  if (text.empty()) return;
  for (auto& [pid, cmdline] : command_lines()) {
    if (pid != ::getpid() && mentions(pid, cmdline, text)) ::kill(pid, SIGKILL);
  }
}

}  // namespace support
