#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <thread>

namespace core {

// Takes termination signals (SIGINT, SIGTERM, SIGHUP, ...) on a thread of its
// own and hands each one to a callback, instead of letting the default action
// end the process in the middle of whatever it does.
//
// Only the signals whose disposition, as inherited from the caller, is not
// SIG_IGN are taken: `nohup` or a shell's background job set SIGHUP or SIGINT
// to be ignored, and a signal that its sender meant to be ignored must stay
// so. (A blocked signal is queued even when its disposition is SIG_IGN, so
// the inherited disposition has to be checked before blocking.)
//
// Construct it in main before any other thread exists: the signals are
// blocked in the constructing thread, and every thread started afterwards
// inherits that mask. The destructor stops and joins the thread; the signals
// stay blocked.
class SignalWatch {
 public:
  // `on_signal` runs on the watch's thread, once per signal received, in
  // arrival order; it may block (the next signal waits) or end the process.
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Whether `signal` is among those taken (it was not ignored).
  bool watches(int signal) const { return sigismember(&taken_, signal) == 1; }

 private:
  void watch(std::stop_token stop);

  sigset_t taken_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that the destructor writes to end the thread
  std::function<void(int)> on_signal_;
  std::jthread thread_;  // last: started after everything it uses exists
};

// Ends the process by `signal` with its default action, so that the caller
// sees the death it asked for (for SIGTERM: killed by SIGTERM, not an exit
// status). Any thread.
[[noreturn]] void die_by_signal(int signal);

}  // namespace core
