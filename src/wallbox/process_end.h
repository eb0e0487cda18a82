#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "core/scope.h"
#include "core/signal_watch.h"

namespace wallbox {

// How long an early end of the process (a signal, an exception) waits for
// the browsers of this process to exit and their profiles to be removed.
inline constexpr std::chrono::milliseconds kCleanupBound{5000};

// The ways this process ends other than by main's return, all through one
// tree of scopes: `root`, the parent of every browser scope of the run.
//
// - SIGINT, SIGTERM and SIGHUP (those the caller did not set to be ignored)
//   end `root`. The run then fails where it is, closes its scopes (which ends
//   its browser and removes its profile) and main dies by the signal with
//   die_if_interrupted(). A second signal meanwhile ends the process at once.
// - An exception that escapes any thread (std::terminate) or reaches main
//   (end_fatally) ends `root`, waits within kCleanupBound for every browser
//   of the process to be gone, writes the fatal log line and exits with 1.
//
// One per process, constructed at the start of main before any other thread
// exists; it must outlive every thread that may end the process.
class ProcessEnds {
 public:
  explicit ProcessEnds(core::Scope root);
  ~ProcessEnds();
  ProcessEnds(const ProcessEnds&) = delete;
  ProcessEnds& operator=(const ProcessEnds&) = delete;

  // Whether a signal has asked the process to end. Any thread.
  bool interrupted() const { return signal_.load() != 0; }
  // Dies by the signal that arrived, if one did; returns otherwise. Call
  // once the run's scopes are closed.
  void die_if_interrupted() const;

 private:
  void on_signal(int signal);

  core::Scope root_;
  std::atomic<int> signal_{0};  // the first signal received; 0 for none
  core::SignalWatch watch_;     // last: its thread calls on_signal
};

// The fatal end of the process from any thread: ends the process's root
// scope (the one given to ProcessEnds), waits within kCleanupBound until
// every browser of the process is gone and its profile removed, writes the
// fatal log line with `text` and exits with status 1. Without a ProcessEnds
// it ends every page scope all the same. Several threads may call it at
// once: the first does the work, the others wait for the exit.
[[noreturn]] void end_fatally(std::string_view text);

// Makes an exception that escapes any thread (std::terminate) take
// end_fatally with "internal error: " and the exception's text. ProcessEnds
// does this itself; a front end without one (the service) calls it at the
// start of main.
void end_fatally_on_terminate();

}  // namespace wallbox
