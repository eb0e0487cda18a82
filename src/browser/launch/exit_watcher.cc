#include "browser/launch/exit_watcher.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/launch/helpers.h"
#include "browser/launch/profile.h"
#include "core/trace.h"
#include "core/log.h"

namespace browser::launch {
namespace {

// How long they may take to end by themselves before they are killed.
constexpr auto kHelperGrace = std::chrono::milliseconds(1000);

}  // namespace

void start_exit_watcher(std::shared_ptr<ChildProcess> child,
                        std::unique_ptr<KillBinding> kill_binding, std::string profile_dir,
                        std::shared_ptr<LaunchSettings> settings,
                        std::shared_ptr<core::Signal> browser_gone) {
  LaunchSettings& owner = *settings;
  // Owned by the settings and joined by the end of the browser scope; the
  // thread holds the settings itself, as it may outlive the page scope that
  // launched the browser.
  owner.start_watcher([child = std::move(child), kill_binding = std::move(kill_binding),
                       profile_dir = std::move(profile_dir), settings = std::move(settings),
                       browser_gone = std::move(browser_gone)]() mutable {
    child->wait_and_reap();
    core::trace::phase("browser ended");
    // Not under the child's mutex: the binding's destructor waits for a kill
    // that may be running right now, and that kill takes the mutex.
    kill_binding.reset();
    // The browser leads its own process group, which its helpers share.
    // They end by themselves some 10-100 ms after it, on chromium and on
    // the headless shell alike, as long as the kill reached the browser
    // itself: started through Debian's chromium-headless-shell script, it
    // was the script's shell that died, and the orphaned browser lived on
    // until the grace ran out (program_behind_launcher).
    //
    // Meanwhile most of the profile goes: on chromium its 200 entries take
    // some 50 ms to remove, about as long as the helpers take to end (some
    // 20 ms on the headless shell, whose profile is smaller). Whatever a helper
    // still writes, the removal after them takes.
    std::thread early_removal;
    if (!profile_dir.empty()) {
      try {
        early_removal = std::thread(remove_profile_dir_early, profile_dir);
      } catch (const std::system_error&) {
        // No thread to spare: the removal below does it all, as before.
      }
    }
    end_helpers(child->pid(), kHelperGrace);
    core::trace::phase("helpers ended");
    if (early_removal.joinable()) early_removal.join();
    if (!profile_dir.empty()) {
      if (core::Status removed = remove_profile_dir(profile_dir); !removed) {
        core::log::error(removed.error().text());
      }
      core::trace::phase("profile removed");
    }
    settings->watcher_finished();
    browser_gone->raise();
  });
}

}  // namespace browser::launch
