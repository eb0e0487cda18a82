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
#include <cstring>
#include <string>
#include <thread>

namespace browser::launch {
namespace {

using Clock = std::chrono::steady_clock;

// The process group and state of /proc/PID/stat; false when the process is
// gone or the line unreadable. The name (field 2) may hold blanks and
// parentheses, so the fields are counted from its last ')'. Called for every
// process of the system on each look, so it allocates nothing.
bool read_stat(const char* pid, pid_t& group, char& state) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  // Close-on-exec: a browser may be forked on another thread meanwhile.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One read: the kernel produces the line at once. Its length is bounded
  // (a 15-byte name and some 50 numbers), well within the buffer.
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return false;
  // ") S 1234 5678 ...": state, parent, group.
  char* end = nullptr;
  ++p;
  while (*p == ' ') ++p;
  if (*p == '\0') return false;
  state = *p++;
  std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  long pgrp = std::strtol(p, &end, 10);
  if (end == p) return false;
  group = static_cast<pid_t>(pgrp);
  return true;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signal_pidfd(int fd) { ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); }

// Waits until every one of `members` (of `group`, just looked up) has exited
// or `deadline` passes; with `kill_them` they are sent SIGKILL first
// (through their pidfds, so that a reused pid is never hit). True when all
// of them exited.
bool wait_members(pid_t group, const std::vector<pid_t>& members, Clock::time_point deadline,
                  bool kill_them) {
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
    const char* name = entry->d_name;
    if (name[0] == '\0' || name[std::strspn(name, "0123456789")] != '\0') continue;
    pid_t pgrp = 0;
    char state = 0;
    // Zombies have exited already; only their parent's reaping is missing.
    if (read_stat(name, pgrp, state) && pgrp == group && state != 'Z' && state != 'X') {
      members.push_back(static_cast<pid_t>(std::atol(name)));
    }
  }
  ::closedir(proc);
  return members;
}

void end_helpers(pid_t group, std::chrono::milliseconds grace) {
  if (group <= 1) return;
  // Each look reads every process of the system, so there is one look
  // before each wait and one after it, and no more.
  std::vector<pid_t> members = group_members(group);
  auto deadline = Clock::now() + grace;
  // Helpers may still start helpers of their own while they go down, so look
  // again until the group is empty or the grace has passed.
  while (!members.empty() && Clock::now() < deadline) {
    wait_members(group, members, deadline, false);
    members = group_members(group);
  }
  // A member may fork between a look and the kill; keep killing what the
  // next look finds.
  deadline = Clock::now() + grace;
  while (!members.empty() && Clock::now() < deadline) {
    wait_members(group, members, deadline, true);
    members = group_members(group);
  }
}

}  // namespace browser::launch
