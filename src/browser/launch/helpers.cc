#include "browser/launch/helpers.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/proc.h"

namespace browser::launch {
namespace {

using Clock = std::chrono::steady_clock;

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
    while (Clock::now() < deadline && !core::group_members(group).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return open == 0 && (!fallback || core::group_members(group).empty());
}

}  // namespace

void end_helpers(pid_t group, std::chrono::milliseconds grace) {
  if (group <= 1) return;
  // Each look reads every process of the system, so there is one look
  // before each wait and one after it, and no more.
  std::vector<pid_t> members = core::group_members(group);
  auto deadline = Clock::now() + grace;
  // Helpers may still start helpers of their own while they go down, so look
  // again until the group is empty or the grace has passed.
  while (!members.empty() && Clock::now() < deadline) {
    wait_members(group, members, deadline, false);
    members = core::group_members(group);
  }
  // A member may fork between a look and the kill; keep killing what the
  // next look finds.
  deadline = Clock::now() + grace;
  while (!members.empty() && Clock::now() < deadline) {
    wait_members(group, members, deadline, true);
    members = core::group_members(group);
  }
}

}  // namespace browser::launch
