#pragma once

#include <string>
#include <vector>

namespace support {

// What a finished child process left behind.
struct ProcessResult {
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
  int exit_status = -1; // its exit status; -1 when it was killed by a signal
  int signal = 0;       // the signal that killed it, or 0
};

// Runs the program at `path` with the argument vector `argv` (argv[0] is
// passed as given, so it may differ from `path`), standard input closed,
// and collects both output streams until it exits. The child inherits the
// environment. Failing to start the program is reported as exit status 127
// with a message on `err`. With `stdout_reader_gone` the child's standard
// output is a pipe nobody reads any more (writes fail with EPIPE) and `out`
// stays empty. `environment` holds "NAME=value" entries that replace or
// add to the inherited environment of the child.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          bool stdout_reader_gone = false,
                          const std::vector<std::string>& environment = {});

}  // namespace support
