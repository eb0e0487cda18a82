#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/mutex.h"

namespace browser::launch {

// A switch value: true gives "--name", false gives nothing at all, a text
// gives "--name=text" (even when the text is empty).
using FlagValue = std::variant<bool, std::string>;
// Switch names without the leading dashes, compared exactly; one value per
// name, the last write wins.
using FlagTable = std::map<std::string, FlagValue>;

// What a browser scope knows about the browsers it may launch. Created by
// open_browser_scope and shared (std::shared_ptr) by the scope and by every
// exit watcher of a browser launched in it, so it outlives all of them.
//
// `flags`, `exec_path` and `endpoint_read_limit` are written only while the
// options are applied (before the scope is handed out) and read-only after.
// The watcher count and the watcher threads are safe from any thread.
struct LaunchSettings {
  FlagTable flags;
  // Switches a headless shell (is_headless_shell) gets on top of `flags`,
  // where the two browsers differ in what works.
  FlagTable headless_shell_flags;
  // The executable chosen when the scope was opened; a bare name (no slash)
  // is looked up along PATH again at launch.
  std::string exec_path;
  // Whether exec_path is the user's LADEWART_BROWSER, held to stricter rules
  // at launch (named_browser) than the search list's choice.
  bool exec_named_by_user = false;
  // When set, the browser gets only these variables of this process's
  // environment, each an exact name or a prefix ending in '*' ("LC_*"):
  // a service's browser renders pages from the network without a sandbox,
  // and whatever secret the service was started with (a token its
  // supervisor set) must not be within the page's reach. Unset: the whole
  // environment (the command-line tool's, which its user started).
  std::optional<std::vector<std::string>> kept_variables;
  // How long a launch waits for the endpoint line after the start.
  std::chrono::nanoseconds endpoint_read_limit = std::chrono::seconds(20);

  LaunchSettings() = default;
  LaunchSettings(const LaunchSettings&) = delete;
  LaunchSettings& operator=(const LaunchSettings&) = delete;
  ~LaunchSettings();

  // Exit watchers still running: launched browsers that have not yet exited
  // and been cleaned up. A launch counts up right before it starts the
  // process (and down again if it then starts nothing); the watcher counts
  // down as its last step.
  void watcher_started();
  void watcher_finished();
  // Blocks until no exit watcher is running.
  void wait_no_watchers();
  // The same, for at most `bound`; whether none is running.
  bool wait_no_watchers_for(std::chrono::milliseconds bound);
  int running_watchers();

  // Runs `watch` (an exit watcher, already counted in) on a thread that
  // these settings own. The thread is stored before it runs, so a watcher
  // that has counted itself out is always among the joined ones.
  template <class F>
  void start_watcher(F&& watch) {
    core::MutexLock lock(watchers_mu_);
    watcher_threads_.emplace_back(std::forward<F>(watch));
  }
  // Joins every watcher thread started so far. Called by the end of the
  // browser scope once no watcher is running (so the joins return at once),
  // never from a watcher itself.
  void join_watchers();

 private:
  core::Mutex watchers_mu_;
  std::condition_variable watchers_cv_;
  int running_watchers_ GUARDED_BY(watchers_mu_) = 0;
  std::vector<std::jthread> watcher_threads_ GUARDED_BY(watchers_mu_);
};

// A setter applied to the settings when the browser scope is opened; the
// options of a scope are applied strictly in list order.
using LaunchOption = std::function<void(LaunchSettings&)>;

}  // namespace browser::launch
