#include "core/signal_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace core {

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigemptyset(&taken_);
  for (int s : signals) {
    struct sigaction inherited {};
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
      sigaddset(&taken_, s);
    }
  }
  pthread_sigmask(SIG_BLOCK, &taken_, nullptr);
  signal_fd_ = signalfd(-1, &taken_, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

SignalWatch::~SignalWatch() {
  thread_.request_stop();
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SignalWatch::watch(std::stop_token stop) {
  // Without its descriptors the watch cannot run; the signals then stay
  // blocked and queued, which is safer than their default action mid-job.
  if (signal_fd_ < 0 || wake_fd_ < 0) return;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    ssize_t n = read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    on_signal_(static_cast<int>(info.ssi_signo));
  }
}

void die_by_signal(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  // Raised for this thread, then unblocked here: it is delivered at once.
  pthread_kill(pthread_self(), signal);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  // Only reached for a signal whose default action is not to end the process.
  std::_Exit(128 + signal);
}

}  // namespace core
