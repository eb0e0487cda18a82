#include "browser/launch/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "browser/launch/executable.h"
#include "browser/launch/exit_watcher.h"
#include "browser/launch/output_reader.h"
#include "browser/launch/process.h"
#include "browser/launch/profile.h"
#include "core/trace.h"

extern char** environ;

namespace browser::launch {
namespace {

// This process's environment with TMPDIR replaced by `temp_dir` (when not
// empty). Chromium keeps a directory of its own in its temporary directory
// and removes it only on a graceful shutdown; the kill never is one, so
// pointing TMPDIR into the profile makes it go with the profile.
std::vector<std::string> browser_environment(const std::string& temp_dir) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    if (!temp_dir.empty() && text.starts_with("TMPDIR=")) continue;
    env.emplace_back(text);
  }
  if (!temp_dir.empty()) env.push_back("TMPDIR=" + temp_dir);
  return env;
}

}  // namespace

core::Result<RunningBrowser> launch_browser(const core::Scope& page_scope,
                                            std::shared_ptr<core::Signal> browser_gone) {
  std::shared_ptr<LaunchSettings> settings = page_scope.find<LaunchSettings>();
  if (!settings) return core::fail("launch_browser: the scope is not inside a browser scope");

  std::string fresh_profile;
  if (!profile_supplied(settings->flags)) {
    core::Result<std::string> made = create_profile_dir(temp_root());
    if (!made) return core::fail(made.error());
    fresh_profile = *made;
  }
  auto give_up = [&fresh_profile](core::Error error) {
    if (!fresh_profile.empty()) remove_profile_dir(fresh_profile);
    return core::fail(std::move(error));
  };

  ProcessCommand command;
  const char* path_env = std::getenv("PATH");
  core::Result<std::string> path = look_path(settings->exec_path, path_env ? path_env : "");
  if (!path) return give_up(path.error());
  command.path = *path;
  command.args = browser_arguments(settings->flags, fresh_profile, getuid() == 0);
  std::string temp_dir;
  if (!fresh_profile.empty()) {
    temp_dir = browser_temp_dir(fresh_profile);
    if (!temp_dir.empty() && mkdir(temp_dir.c_str(), 0700) != 0) {
      return give_up(core::Error("mkdir " + temp_dir + ": " + std::strerror(errno)));
    }
  }
  command.env = browser_environment(temp_dir);
  // In AWS Lambda the runtime may freeze or replace the parent; the browser
  // must not die with it there.
  command.parent_death_signal = std::getenv("LAMBDA_TASK_ROOT") == nullptr;

  core::Result<StartedProcess> started = start_process(command);
  if (!started) return give_up(started.error());
  core::trace::phase("browser started");
  const int output_fd = started->output_fd;
  browser_gone->lower();

  // The exit watcher is started even when the scope has already ended: the
  // kill then ends the process at once, and the watcher still reaps it and
  // removes its profile instead of leaving a zombie and a directory behind.
  auto child = std::make_shared<ChildProcess>(started->pid);
  auto kill_binding = std::make_unique<KillBinding>(
      page_scope.token(), std::function<void()>([child] { child->kill(); }));
  settings->watcher_started();
  start_exit_watcher(child, std::move(kill_binding), fresh_profile, settings, browser_gone);

  core::Result<std::string> endpoint = [&]() -> core::Result<std::string> {
    if (page_scope.ended()) return core::fail(page_scope.reason());
    return read_endpoint(output_fd, std::chrono::steady_clock::now() +
                                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            settings->endpoint_read_limit),
                         page_scope);
  }();
  // The browser's later output is not wanted; it ignores the broken pipe.
  close(output_fd);
  if (!endpoint) return core::fail(endpoint.error());
  core::trace::phase("endpoint line read");
  return RunningBrowser{started->pid, fresh_profile, std::move(*endpoint)};
}

void watch_connection_loss(const core::Scope& page_scope, std::shared_ptr<core::Signal> lost) {
  std::thread([page_scope, lost = std::move(lost)] {
    if (lost->wait(page_scope)) page_scope.end();
  }).detach();
}

}  // namespace browser::launch
