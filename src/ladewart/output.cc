#include "ladewart/output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace ladewart {
namespace {

Output current_output;

// Writes all of `bytes` to `fd`, ignoring failures. A write to a pipe whose
// reader has gone raises SIGPIPE, which would end the process with a
// different status; the signal is blocked on this thread for the write and a
// SIGPIPE it raised is taken off again. Blocking it only here, instead of
// ignoring it process-wide, keeps the browser child's default disposition
// (an ignored signal would be inherited across exec).
void write_all(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  bool broken_pipe = false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }

  if (broken_pipe && !sigismember(&previous, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec no_wait{};
      sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void write_out(std::string_view text) {
  if (current_output.out) {
    current_output.out(text);
  } else {
    write_all(STDOUT_FILENO, text);
  }
}

void write_err(std::string_view text) {
  if (current_output.err) {
    current_output.err(text);
  } else {
    write_all(STDERR_FILENO, text);
  }
}

ScopedOutput::ScopedOutput(Output output) : previous_(std::move(current_output)) {
  current_output = std::move(output);
}

ScopedOutput::~ScopedOutput() { current_output = std::move(previous_); }

}  // namespace ladewart
