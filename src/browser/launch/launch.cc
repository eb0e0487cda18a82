#include "browser/launch/launch.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "core/log.h"

extern char** environ;

namespace browser::launch {
namespace {

// Whether `name` is one of `kept` (exact names, or prefixes ending in '*').
bool kept_variable(std::string_view name, const std::vector<std::string>& kept) {
  return std::any_of(kept.begin(), kept.end(), [name](std::string_view pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  });
}

// This process's environment (only the `kept` variables, when given) with
// TMPDIR replaced by `temp_dir` (when not empty). Chromium keeps a directory
// of its own in its temporary directory and removes it only on a graceful
// shutdown; the kill never is one, so pointing TMPDIR into the profile makes
// it go with the profile.
std::vector<std::string> browser_environment(const std::string& temp_dir,
                                             const std::optional<std::vector<std::string>>& kept) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    if (!temp_dir.empty() && text.starts_with("TMPDIR=")) continue;
    const std::string_view name = text.substr(0, text.find('='));
    if (kept && !kept_variable(name, *kept)) continue;
    env.emplace_back(text);
  }
  if (!temp_dir.empty()) env.push_back("TMPDIR=" + temp_dir);
  return env;
}

// The debugging pipe: one socketpair per direction. Chromium reads and
// writes descriptors 3 and 4 with plain read(2)/write(2), so socket ends
// serve as well as pipe ends (checked with the installed browser), and
// unlike a pipe our end can be shut down, which wakes a reader blocked on
// it (PipeConnection's close). All four ends are close-on-exec; the child
// gets its two through dup2.
struct PipeEnds {
  core::UniqueFd from_browser;    // ours: read
  core::UniqueFd to_browser;      // ours: write
  core::UniqueFd browser_reads;   // the child's descriptor 3
  core::UniqueFd browser_writes;  // the child's descriptor 4
};

core::Result<PipeEnds> make_pipe_ends() {
  int to[2];
  int from[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to) != 0) {
    return core::fail(std::string("socketpair: ") + std::strerror(errno));
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, from) != 0) {
    const int err = errno;
    close(to[0]);
    close(to[1]);
    return core::fail(std::string("socketpair: ") + std::strerror(err));
  }
  PipeEnds ends;
  ends.from_browser.reset(from[0]);
  ends.browser_writes.reset(from[1]);
  ends.to_browser.reset(to[0]);
  ends.browser_reads.reset(to[1]);
  return ends;
}

}  // namespace

core::Result<RunningBrowser> launch_browser(const core::Scope& page_scope,
                                            std::shared_ptr<core::Signal> browser_gone) {
  std::shared_ptr<LaunchSettings> settings = page_scope.find<LaunchSettings>();
  if (!settings) return core::fail("launch_browser: the scope is not inside a browser scope");

  // Lowered before anything exists: whoever ends the page scope and then
  // waits for browser_gone (the end of a run, a signal, a fatal error) must
  // not find it raised while a profile is being made or a process started.
  // Every way out before the exit watcher takes over raises it again.
  browser_gone->lower();
  std::string fresh_profile;
  bool counted = false;  // counted in as a running watcher
  auto give_up = [&](core::Error error) {
    if (!fresh_profile.empty()) {
      if (core::Status removed = remove_profile_dir(fresh_profile); !removed) {
        core::log::error(removed.error().text());
      }
    }
    if (counted) settings->watcher_finished();
    browser_gone->raise();
    return core::fail(std::move(error));
  };
  if (page_scope.ended()) return give_up(page_scope.reason());

  if (!profile_supplied(settings->flags)) {
    const std::string root = temp_root();
    // Where browsers are meant to outlive the run that started them
    // (LAMBDA_TASK_ROOT, see below), a profile whose run is gone may still
    // be in use, so nothing is swept there.
    if (std::getenv("LAMBDA_TASK_ROOT") == nullptr) sweep_stale_profiles(root);
    core::Result<std::string> made = create_profile_dir(root);
    if (!made) return give_up(made.error());
    fresh_profile = *made;
  }

  ProcessCommand command;
  const char* path_env = std::getenv("PATH");
  core::Result<std::string> path =
      settings->exec_named_by_user ? named_browser(settings->exec_path, path_env ? path_env : "")
                                   : look_path(settings->exec_path, path_env ? path_env : "");
  if (!path) return give_up(path.error());
  command.path = program_behind_launcher(*path);
  if (is_headless_shell(command.path) && !settings->headless_shell_flags.empty()) {
    FlagTable flags = settings->flags;
    for (const auto& [name, value] : settings->headless_shell_flags) flags[name] = value;
    command.args = browser_arguments(flags, fresh_profile, getuid() == 0);
  } else {
    command.args = browser_arguments(settings->flags, fresh_profile, getuid() == 0);
  }
  std::string temp_dir;
  if (!fresh_profile.empty()) {
    temp_dir = browser_temp_dir(fresh_profile);
    if (!temp_dir.empty() && mkdir(temp_dir.c_str(), 0700) != 0) {
      return give_up(core::Error("mkdir " + temp_dir + ": " + std::strerror(errno)));
    }
  }
  command.env = browser_environment(temp_dir, settings->kept_variables);
  // In AWS Lambda the runtime may freeze or replace the parent; the browser
  // must not die with it there.
  command.parent_death_signal = std::getenv("LAMBDA_TASK_ROOT") == nullptr;

  // With the pipe the browser's output is not read at all: it announces
  // nothing there (no endpoint line in pipe mode), but keeps writing dbus
  // complaints for as long as it runs, and a pipe nobody empties would
  // block it once full. (Closing our end early, as the port launch does
  // after the endpoint line, is no way out: the /usr/bin/chromium wrapper
  // writes to stderr before it execs the browser and would die of SIGPIPE.)
  const bool pipe_transport = uses_pipe_transport(settings->flags);
  PipeEnds pipe;
  if (pipe_transport) {
    core::Result<PipeEnds> made = make_pipe_ends();
    if (!made) return give_up(made.error());
    pipe = std::move(*made);
    command.extra_fds = {pipe.browser_reads.get(), pipe.browser_writes.get()};
    command.discard_output = true;
  }

  // Counted in before the last look at the scope, so that the end of the
  // browser scope, once it has ended the scope, waits for this launch too:
  // either it starts nothing, or its exit watcher is among those it joins.
  settings->watcher_started();
  counted = true;
  // A scope that has ended by now starts nothing. One that ends after this
  // look kills the process through the binding below, at once if need be.
  if (page_scope.ended()) return give_up(page_scope.reason());
  core::Result<StartedProcess> started = start_process(command);
  // The child has its copies (or failed); ours would keep the browser's
  // ends open after it has gone and hide its end from the reader.
  pipe.browser_reads.reset();
  pipe.browser_writes.reset();
  if (!started) return give_up(started.error());
  core::trace::phase("browser started");
  const int output_fd = started->output_fd;

  // The exit watcher is started even when the scope has ended since the last
  // look: the kill then ends the process at once, and the watcher still
  // reaps it and removes its profile instead of leaving a zombie and a
  // directory behind.
  auto child = std::make_shared<ChildProcess>(started->pid);
  auto kill_binding = std::make_unique<KillBinding>(
      page_scope.token(), std::function<void()>([child] { child->kill(); }));
  start_exit_watcher(child, std::move(kill_binding), fresh_profile, settings, browser_gone);

  if (pipe_transport) {
    // Nothing to wait for: the browser reads the pipe once it is up (about
    // as long as the endpoint line would take) and then answers what was
    // written before, in order. When it exits its end closes, which the
    // connection reader sees as the end of stream. When our end closes
    // first, the browser shuts itself down (exit status 0, 0.2-0.3 s later
    // in our runs); the page scope's SIGKILL comes with it anyway.
    if (page_scope.ended()) return core::fail(page_scope.reason());
    return RunningBrowser{started->pid, fresh_profile, "", std::move(pipe.from_browser),
                          std::move(pipe.to_browser)};
  }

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
  return RunningBrowser{started->pid, fresh_profile, std::move(*endpoint), {}, {}};
}

std::jthread watch_connection_loss(const core::Scope& page_scope,
                                   std::shared_ptr<core::Signal> lost) {
  return std::jthread([page_scope, lost = std::move(lost)](std::stop_token stop) {
    // The wait also ends when the owner stops the thread, so that joining it
    // never waits for the connection.
    core::Scope watching = page_scope.child();
    std::stop_callback on_stop(stop, [watching] { watching.end(); });
    if (lost->wait(watching)) page_scope.end();
  });
}

}  // namespace browser::launch
