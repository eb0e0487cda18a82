// bench-runner: runs one command for the comparison benchmark and measures
// it the same way whatever the command is.
//
//   bench-runner RESULT-FILE [--until PREFIX] -- PROGRAM ARGS...
//
// Writes one line of JSON to RESULT-FILE:
//   {"wall_ms":W,"cpu_ms":C,"exit":E}
// wall_ms: from just before the fork until the command's process ended (with
//   --until: until it wrote a line starting with PREFIX to standard error;
//   the command's process group is killed then).
// cpu_ms: user plus system time of the command and of every process it
//   started, including helpers that outlived their parent: this process is a
//   child subreaper, so orphans are handed to it and reaped here, and their
//   time counts. It waits for them (10 s at most, then kills what is left).
// exit: the command's exit status, or 128 + the signal that ended it.
//
// Standard input, output and error are the command's own (except standard
// error with --until, which this process reads).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double timeval_ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench-runner: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Children of this process still alive (orphans handed over included).
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* in = std::fopen(path.c_str(), "re");
    if (in == nullptr) continue;
    char line[1024];
    std::size_t n = std::fread(line, 1, sizeof line - 1, in);
    std::fclose(in);
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(p + 1, " %c %ld", &state, &parent) == 2 && parent == getpid()) {
      found.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench-runner RESULT-FILE [--until PREFIX] -- PROGRAM ARGS...\n");
    return 2;
  }
  const char* result_path = argv[1];
  const char* until = nullptr;
  int i = 2;
  if (std::strcmp(argv[i], "--until") == 0 && i + 1 < argc) {
    until = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::fprintf(stderr, "bench-runner: expected -- PROGRAM ARGS...\n");
    return 2;
  }
  char** command = argv + i + 1;

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("prctl");
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);

  int err_pipe[2] = {-1, -1};
  if (until != nullptr && pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe");

  const double start = now_ms();
  pid_t main_pid = fork();
  if (main_pid < 0) die("fork");
  if (main_pid == 0) {
    setpgid(0, 0);
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    if (until != nullptr) dup2(err_pipe[1], 2);
    execvp(command[0], command);
    std::fprintf(stderr, "bench-runner: exec %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(main_pid, main_pid);

  double wall = -1;
  int exit_code = -1;
  if (until != nullptr) {
    close(err_pipe[1]);
    std::string pending;
    char buffer[4096];
    const std::size_t prefix_length = std::strlen(until);
    for (bool seen = false; !seen;) {
      ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t line_start = 0;
      for (std::size_t nl; (nl = pending.find('\n', line_start)) != std::string::npos;
           line_start = nl + 1) {
        if (pending.compare(line_start, prefix_length, until) == 0) {
          seen = true;
          break;
        }
      }
      pending.erase(0, line_start);
    }
    wall = now_ms() - start;
    kill(-main_pid, SIGKILL);
    close(err_pipe[0]);
  }

  // Reap everything: the command, and whatever it left to us.
  double deadline = -1;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == main_pid) {
        if (wall < 0) wall = now_ms() - start;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        deadline = now_ms() + 10'000;
      }
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    if (deadline >= 0 && now_ms() > deadline) {
      for (pid_t left : own_children()) kill(left, SIGKILL);
      deadline = now_ms() + 10'000;
    }
    timespec wait_for{0, 50'000'000};
    sigtimedwait(&chld, nullptr, &wait_for);
  }

  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const double cpu = timeval_ms(children.ru_utime) + timeval_ms(children.ru_stime);
  FILE* out = std::fopen(result_path, "w");
  if (out == nullptr) die("open the result file");
  std::fprintf(out, "{\"wall_ms\":%.1f,\"cpu_ms\":%.1f,\"exit\":%d}\n", wall, cpu, exit_code);
  std::fclose(out);
  return 0;
}
