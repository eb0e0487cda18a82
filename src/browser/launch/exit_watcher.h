#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "browser/launch/launch_settings.h"
#include "browser/launch/process.h"
#include "core/signal.h"

namespace browser::launch {

// Binds a child to a scope: the child gets SIGKILL when the scope ends.
using KillBinding = std::stop_callback<std::function<void()>>;

// Starts the exit watcher of one launch on a thread owned by `settings`:
// waits until the browser has exited and reaps it, drops the kill binding,
// removes the profile the launch created (`profile_dir`, empty if none)
// after 10 ms, counts itself out of `settings` and raises `browser_gone`.
// A profile that cannot be removed is named in an ERROR log line.
// The caller must have counted the watcher in (settings->watcher_started()).
// The thread holds shared ownership of everything it touches and ends when
// the child is reaped, which the kill binding guarantees once the scope ends.
void start_exit_watcher(std::shared_ptr<ChildProcess> child,
                        std::unique_ptr<KillBinding> kill_binding, std::string profile_dir,
                        std::shared_ptr<LaunchSettings> settings,
                        std::shared_ptr<core::Signal> browser_gone);

}  // namespace browser::launch
