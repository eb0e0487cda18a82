#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace support {

// What a finished child process left behind.
struct ProcessResult {
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
  int exit_status = -1; // its exit status; -1 when it was killed by a signal
  int signal = 0;       // the signal that killed it, or 0
};

// How a child is started. It always gets standard input from /dev/null, an
// empty signal mask, and the default disposition of SIGINT, SIGTERM, SIGHUP
// and SIGPIPE (whatever the test process has), except those listed in
// `ignored_signals`.
struct ProcessOptions {
  // Standard output / standard error are pipes nobody reads any more: the
  // read end is closed before the child starts, so its writes fail with
  // EPIPE (or raise SIGPIPE). The stream then stays empty in the result.
  bool stdout_reader_gone = false;
  bool stderr_reader_gone = false;
  // "NAME=value" entries that replace or add to the inherited environment.
  std::vector<std::string> environment;
  // Signals set to SIG_IGN before exec, as nohup does for SIGHUP and a shell
  // does for SIGINT in a background job.
  std::vector<int> ignored_signals;
};

// A child process started at construction, its output collected on a thread
// of its own until it exits. Failing to start the program is reported by
// wait() as exit status 127 with a message on `err`.
//
// One thread owns it: the destructor kills (SIGKILL) and reaps a child that
// wait() has not reaped yet, so a failing test leaves no process behind.
class ChildProcess {
 public:
  // Runs the program at `path` with the argument vector `argv` (argv[0] is
  // passed as given, so it may differ from `path`).
  ChildProcess(const std::string& path, const std::vector<std::string>& argv,
               const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's pid; -1 when it did not start or once it has been reaped.
  pid_t pid() const { return pid_; }
  // Sends `signal` to the child. Until wait() has reaped it the pid cannot
  // belong to another process, so a child that has already exited (a
  // zombie) is harmlessly signalled. False once reaped.
  bool send(int signal) const;
  // Blocks until the child has exited and both streams have ended; reaps it.
  // Call once.
  ProcessResult wait();

 private:
  void collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  ProcessResult result_;  // out and err written by the collector until it is joined
  std::thread collector_;
};

// Starts the program as ChildProcess does and waits for it.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          const ProcessOptions& options);

// The same with the options of earlier tests: with `stdout_reader_gone` the
// child's standard output is a pipe nobody reads any more; `environment`
// holds "NAME=value" entries that replace or add to the inherited
// environment.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          bool stdout_reader_gone = false,
                          const std::vector<std::string>& environment = {});

}  // namespace support
