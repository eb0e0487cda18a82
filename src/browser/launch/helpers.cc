#include "browser/launch/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace browser::launch {
namespace {

using Clock = std::chrono::steady_clock;

// The process group and state of /proc/PID/stat; false when the process is
// gone or the line unreadable. The name (field 2) may hold blanks and
// parentheses, so the fields are counted from its last ')'.
bool read_stat(const std::string& pid, pid_t& group, char& state) {
  // Close-on-exec: a browser may be forked on another thread meanwhile.
  int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One read: the kernel produces the line at once. Its length is bounded
  // (a 15-byte name and some 50 numbers), well within the buffer.
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  std::string line(buffer, static_cast<std::size_t>(n));
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long parent = 0;
  long pgrp = 0;
  if (!(rest >> state >> parent >> pgrp)) return false;
  group = static_cast<pid_t>(pgrp);
  return true;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signal_pidfd(int fd) { ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); }

// Waits until every member alive now has exited or `deadline` passes; with
// `kill_them` they are sent SIGKILL first (through their pidfds, so that a
// reused pid is never hit). True when all of them exited.
bool wait_members(pid_t group, Clock::time_point deadline, bool kill_them) {
  std::vector<pid_t> members = group_members(group);
  if (members.empty()) return true;
  std::vector<pollfd> fds;
  bool fallback = false;  // no pidfds: look again every few milliseconds
  for (pid_t pid : members) {
    int fd = open_pidfd(pid);
    if (fd >= 0) {
      if (kill_them) signal_pidfd(fd);
      fds.push_back({fd, POLLIN, 0});
    } else if (errno != ESRCH) {
      fallback = true;
      if (kill_them) ::kill(pid, SIGKILL);
    }
  }
  std::size_t open = fds.size();
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0) {
        ::close(p.fd);
        p.fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (fallback) {
    while (Clock::now() < deadline && !group_members(group).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return open == 0 && (!fallback || group_members(group).empty());
}

}  // namespace

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pgrp = 0;
    char state = 0;
    // Zombies have exited already; only their parent's reaping is missing.
    if (read_stat(name, pgrp, state) && pgrp == group && state != 'Z' && state != 'X') {
      members.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
  }
  ::closedir(proc);
  return members;
}

void end_helpers(pid_t group, std::chrono::milliseconds grace) {
  if (group <= 1) return;
  auto deadline = Clock::now() + grace;
  // Helpers may still start helpers of their own while they go down, so look
  // again until the group is empty or the grace has passed.
  while (Clock::now() < deadline) {
    if (group_members(group).empty()) return;
    wait_members(group, deadline, false);
  }
  // A member may fork between a look and the kill; keep killing what the
  // next look finds.
  deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    if (group_members(group).empty()) return;
    wait_members(group, deadline, true);
  }
}

}  // namespace browser::launch
