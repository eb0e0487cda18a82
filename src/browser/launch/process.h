#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace browser::launch {

// How to start the browser process.
struct ProcessCommand {
  std::string path;               // the file to execute (contains a slash)
  std::vector<std::string> args;  // after argv[0], which is `path`
  std::vector<std::string> env;   // the complete environment, "NAME=value"
  bool parent_death_signal = true;  // SIGKILL the browser when this process dies
  // Descriptors of this process that become the child's descriptors 3, 4,
  // ... in order (at most kMaxExtraFds); the caller keeps and closes them.
  std::vector<int> extra_fds;
  // Standard output and standard error to /dev/null instead of a pipe.
  bool discard_output = false;
};

inline constexpr std::size_t kMaxExtraFds = 2;

// A started process whose merged standard output and standard error can be
// read from `output_fd` (owned by the caller, close-on-exec); -1 when the
// output is discarded.
struct StartedProcess {
  pid_t pid;
  int output_fd;
};

// Starts the process: standard input from /dev/null, standard output and
// standard error on one new pipe (or /dev/null), the extra descriptors from
// 3 on, and nothing else. Returns only after the exec has succeeded;
// an exec failure is reported as "fork/exec PATH: <system text>" and the
// failed child is already reaped.
core::Result<StartedProcess> start_process(const ProcessCommand& command);

// The one owner of a started child's pid: the only place that reaps it and
// the only way to signal it. Both happen under one mutex, so a SIGKILL never
// reaches a pid that has been reaped (and might have been reused).
// Safe from any thread.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL to the child alone, unless it has been reaped already. Its
  // helpers in the process group it leads are left to end by themselves
  // (end_helpers waits for them, then kills what is left).
  void kill();
  // Blocks until the child has exited, then reaps it. Call from one thread.
  void wait_and_reap();

 private:
  const pid_t pid_;
  core::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
};

}  // namespace browser::launch
