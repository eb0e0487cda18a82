#include "browser/launch/launch_settings.h"

namespace browser::launch {

void LaunchSettings::watcher_started() {
  std::lock_guard lock(watchers_mu_);
  ++running_watchers_;
}

void LaunchSettings::watcher_finished() {
  {
    std::lock_guard lock(watchers_mu_);
    --running_watchers_;
  }
  watchers_cv_.notify_all();
}

void LaunchSettings::wait_no_watchers() {
  std::unique_lock lock(watchers_mu_);
  watchers_cv_.wait(lock, [this] { return running_watchers_ == 0; });
}

bool LaunchSettings::wait_no_watchers_for(std::chrono::milliseconds bound) {
  std::unique_lock lock(watchers_mu_);
  return watchers_cv_.wait_for(lock, bound, [this] { return running_watchers_ == 0; });
}

int LaunchSettings::running_watchers() {
  std::lock_guard lock(watchers_mu_);
  return running_watchers_;
}

}  // namespace browser::launch
