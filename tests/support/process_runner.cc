#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {
namespace {

// Both ends are close-on-exec so that a child started by another thread of
// the test never holds a pipe of this child open (that would keep our read
// from seeing the end).
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of the child: the inherited one, with `extra` replacing
// entries of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  for (const std::string& x : extra) entries.push_back(x);
  return entries;
}

void set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& argv,
                           const ProcessOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
    result_.exit_status = 127;
    result_.err = std::string("pipe: ") + std::strerror(errno);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return;
  }
  if (options.stdout_reader_gone) close_fd(out_pipe[0]);
  if (options.stderr_reader_gone) close_fd(err_pipe[0]);

  // Everything the child touches is prepared before fork: after fork only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> child_argv;
  for (const std::string& arg : argv) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  const std::vector<std::string> env_entries = child_environment(options.environment);
  std::vector<char*> child_env;
  for (const std::string& entry : env_entries) child_env.push_back(const_cast<char*>(entry.c_str()));
  child_env.push_back(nullptr);
  const std::vector<int> ignored = options.ignored_signals;

  // A signal sent at once must find the child's dispositions already set,
  // so the child starts with every signal blocked and unblocks them after
  // setting them; one that came meanwhile is delivered then.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0) {
    // What the child inherits decides how it treats signals, so give it a
    // known start whatever this test process has set.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) set_disposition(s, SIG_DFL);
    for (int s : ignored) set_disposition(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(path.c_str(), child_argv.data(), child_env.data());
    const char message[] = "exec failed\n";
    [[maybe_unused]] ssize_t ignored_result = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(127);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    result_.exit_status = 127;
    result_.err = std::string("fork: ") + std::strerror(errno);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return;
  }
  pid_ = pid;
  collector_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { collect(out, err); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (collector_.joinable()) collector_.join();
}

bool ChildProcess::send(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

void ChildProcess::collect(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&result_.out, &result_.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
}

ProcessResult ChildProcess::wait() {
  if (collector_.joinable()) collector_.join();
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
      result_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
  }
  return result_;
}

ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  return ChildProcess(path, argv, options).wait();
}

ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          bool stdout_reader_gone, const std::vector<std::string>& environment) {
  ProcessOptions options;
  options.stdout_reader_gone = stdout_reader_gone;
  options.environment = environment;
  return run_process(path, argv, options);
}

}  // namespace support
