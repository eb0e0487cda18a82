#include "browser/launch/launch_settings.h"

namespace browser::launch {

void LaunchSettings::watcher_started() {
  core::MutexLock lock(watchers_mu_);
  ++running_watchers_;
}

void LaunchSettings::watcher_finished() {
  {
    core::MutexLock lock(watchers_mu_);
    --running_watchers_;
  }
  watchers_cv_.notify_all();
}

void LaunchSettings::wait_no_watchers() {
  core::MutexLock lock(watchers_mu_);
  watchers_cv_.wait(lock.unique(), [this] {
    watchers_mu_.assert_held();
    return running_watchers_ == 0;
  });
}

bool LaunchSettings::wait_no_watchers_for(std::chrono::milliseconds bound) {
  core::MutexLock lock(watchers_mu_);
  return watchers_cv_.wait_for(lock.unique(), bound, [this] {
    watchers_mu_.assert_held();
    return running_watchers_ == 0;
  });
}

void LaunchSettings::join_watchers() {
  std::vector<std::jthread> threads;
  {
    core::MutexLock lock(watchers_mu_);
    threads.swap(watcher_threads_);
  }
  for (std::jthread& thread : threads) thread.join();
}

LaunchSettings::~LaunchSettings() {
  // Threads are left here only when the browser scope's end never ran (a
  // test that drops its scopes, say). Each watcher holds these settings
  // until its very end, so by now every one has finished, except possibly
  // the thread running this destructor: a watcher that dropped the last
  // reference. That one cannot join itself; it is about to return anyway.
  for (std::jthread& thread : watcher_threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

int LaunchSettings::running_watchers() {
  core::MutexLock lock(watchers_mu_);
  return running_watchers_;
}

}  // namespace browser::launch
