#include "browser/launch/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace browser::launch {
namespace {

// Everything the child needs, prepared before the fork: between fork and exec
// the child may only make async-signal-safe calls, so no allocation there.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  bool parent_death_signal;
  pid_t parent;  // this process, as the child must see it as its parent
  int stdin_fd;
  int output_fd;
  int status_fd;  // close-on-exec; carries errno when the child cannot exec
  int fd_limit;   // descriptors are below this; only for the fallback of keep_only_fds_below
  int extra_fds[kMaxExtraFds] = {};  // the child's 3, 4, ...; the first extra_count are used
  int extra_count = 0;
};

[[noreturn]] void child_fails(int status_fd, int err) {
  ssize_t ignored = write(status_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Makes `fd` the child's descriptor `target`, without close-on-exec.
void install_fd(int fd, int target, int status_fd) {
  if (fd == target) {
    if (fcntl(fd, F_SETFD, 0) != 0) child_fails(status_fd, errno);
  } else if (dup2(fd, target) < 0) {
    child_fails(status_fd, errno);
  }
}

// A copy of `fd` at `floor` or above (close-on-exec), or `fd` itself when
// it is there already. Installing the child's descriptors with dup2 would
// otherwise overwrite a source that happens to sit at a target number (the
// status pipe or a pipe end at 3, say) before it has been installed.
int lift_fd(int fd, int floor, int status_fd) {
  if (fd >= floor) return fd;
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (lifted < 0) child_fails(status_fd, errno);
  return lifted;
}

// Marks every descriptor from `first` up close-on-exec, so that the browser
// gets only its standard three and the extra ones: a caller of this program
// may have passed in descriptors without the flag (and a library may have
// opened some), and a browser holding on to them keeps pipes open and files
// busy long after this program has gone. Marking rather than closing keeps
// the status pipe working until the exec itself.
void keep_only_fds_below(int first, const ForkPlan& plan) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC (EINVAL), before 5.9 no
  // close_range at all (ENOSYS): one fcntl per possible descriptor then.
  if (errno != ENOSYS && errno != EINVAL) child_fails(plan.status_fd, errno);
  for (int fd = first; fd < plan.fd_limit; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void run_child(ForkPlan plan) {
  // A process group of its own: the browser's helpers (zygotes, renderers,
  // GPU and network processes) stay in it, so that they can be found and
  // waited for once the browser is gone (end_helpers).
  setpgid(0, 0);
  // The forking thread's signal mask would be inherited across exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec. This process ignores
  // SIGPIPE for its own writes; the browser must get the default back.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGPIPE, &default_action, nullptr);
  if (plan.parent_death_signal) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan.status_fd, errno);
    // The parent may have died between fork and the request; the request
    // then never fires, so check for ourselves.
    if (getppid() != plan.parent) _exit(127);
  }
  // Everything the child installs or keeps until the exec goes above the
  // numbers it installs to first; the status pipe before the rest, so that
  // a failure to lift the others can still be reported.
  const int first_free = 3 + plan.extra_count;
  plan.status_fd = lift_fd(plan.status_fd, first_free, plan.status_fd);
  plan.stdin_fd = lift_fd(plan.stdin_fd, first_free, plan.status_fd);
  plan.output_fd = lift_fd(plan.output_fd, first_free, plan.status_fd);
  for (int i = 0; i < plan.extra_count; ++i) {
    plan.extra_fds[i] = lift_fd(plan.extra_fds[i], first_free, plan.status_fd);
  }
  install_fd(plan.stdin_fd, 0, plan.status_fd);
  install_fd(plan.output_fd, 1, plan.status_fd);
  install_fd(plan.output_fd, 2, plan.status_fd);
  for (int i = 0; i < plan.extra_count; ++i) install_fd(plan.extra_fds[i], 3 + i, plan.status_fd);
  keep_only_fds_below(first_free, plan);
  execve(plan.path, plan.argv, plan.envp);
  child_fails(plan.status_fd, errno);
}

// The kernel sends the parent-death signal when the *thread* that forked the
// child ends, not only when the process ends. Launches may come from any
// thread, including short-lived ones, so every fork happens on this one
// thread, which is started on first use and never ends: the browser then
// dies exactly when the process dies. The object is deliberately leaked so
// that no static destructor runs while the thread still waits on it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Forks on the spawner thread; the pid, or -1 with the errno of fork.
  pid_t fork_child(const ForkPlan& plan, int& fork_errno) {
    Job job{&plan};
    {
      core::MutexLock lock(mu_);
      jobs_.push_back(&job);
    }
    cv_.notify_all();
    core::MutexLock lock(mu_);
    cv_.wait(lock.unique(), [&job] { return job.done; });
    fork_errno = job.fork_errno;
    return job.pid;
  }

 private:
  struct Job {
    const ForkPlan* plan;
    pid_t pid = -1;
    int fork_errno = 0;
    bool done = false;  // guarded by the spawner's mu_ (beyond the analysis' reach)
  };

  Spawner() { std::thread([this] { serve(); }).detach(); }

  void serve() {
    for (;;) {
      Job* job = nullptr;
      {
        core::MutexLock lock(mu_);
        cv_.wait(lock.unique(), [this] {
          mu_.assert_held();
          return !jobs_.empty();
        });
        job = jobs_.front();
        jobs_.pop_front();
      }
      pid_t pid = fork();
      if (pid == 0) run_child(*job->plan);
      int err = errno;
      // Also from this side, so that the group exists whichever side runs
      // first (fails harmlessly once the child has exec'd).
      if (pid > 0) setpgid(pid, pid);
      {
        core::MutexLock lock(mu_);
        job->pid = pid;
        job->fork_errno = pid < 0 ? err : 0;
        job->done = true;
      }
      cv_.notify_all();
    }
  }

  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
};

std::vector<char*> c_strings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const std::string& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

core::Error start_error(const std::string& path, int err) {
  return core::Error("fork/exec " + path + ": " + std::strerror(err));
}

// The soft descriptor limit, for the child's fallback loop (computed here,
// because the child may only make async-signal-safe calls).
int fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1u << 20) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

core::Result<StartedProcess> start_process(const ProcessCommand& command) {
  std::vector<char*> argv = c_strings(command.path, command.args);
  std::vector<char*> envp = c_strings("", command.env);

  // Every descriptor is close-on-exec, so that a fork elsewhere in the
  // process never lets a browser inherit them; the child installs its three
  // with dup2, which clears the flag on the copies.
  int stdin_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (stdin_fd < 0) return core::fail(start_error(command.path, errno));
  int output[2] = {-1, -1};
  int status[2] = {-1, -1};
  const bool output_made = command.discard_output
                               ? (output[1] = open("/dev/null", O_WRONLY | O_CLOEXEC)) >= 0
                               : pipe2(output, O_CLOEXEC) == 0;
  if (!output_made || pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    close_fd(stdin_fd);
    for (int fd : {output[0], output[1], status[0], status[1]}) close_fd(fd);
    return core::fail(start_error(command.path, err));
  }

  ForkPlan plan{command.path.c_str(), argv.data(), envp.data(), command.parent_death_signal,
                getpid(),          stdin_fd,    output[1],   status[1], fd_limit()};
  assert(command.extra_fds.size() <= kMaxExtraFds);
  for (int fd : command.extra_fds) plan.extra_fds[plan.extra_count++] = fd;
  int fork_errno = 0;
  pid_t pid = Spawner::instance().fork_child(plan, fork_errno);
  close_fd(stdin_fd);
  close_fd(output[1]);
  close_fd(status[1]);
  if (pid < 0) {
    close_fd(output[0]);
    close_fd(status[0]);
    return core::fail(start_error(command.path, fork_errno));
  }

  // End of file on the status pipe means the exec went through (the write
  // end closed with it); an int on it is the errno of a failed exec.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(status[0]);
  if (n > 0) {
    int ignored;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    close_fd(output[0]);
    return core::fail(start_error(command.path, exec_errno));
  }
  return StartedProcess{pid, output[0]};
}

void ChildProcess::kill() {
  core::MutexLock lock(mu_);
  // The main process only. Killing the whole group at once was tried: it
  // took the network service down before the request that a click had just
  // started in the page went out, and presses were lost. The helpers end by
  // themselves right after (the exit watcher waits for them, then kills).
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::wait_and_reap() {
  // Wait without reaping first, so that the reaping and the end of kill()'s
  // permission happen together under the mutex.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  core::MutexLock lock(mu_);
  int ignored;
  while (waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace browser::launch
