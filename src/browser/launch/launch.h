#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "browser/launch/browser_scope.h"
#include "browser/launch/flags.h"
#include "browser/launch/launch_settings.h"
#include "core/error.h"
#include "core/scope.h"
#include "core/signal.h"
#include "core/unique_fd.h"

namespace browser::launch {

// A browser that has started and named its DevTools endpoint, or (pipe
// transport) that has been handed its debugging pipe.
struct RunningBrowser {
  pid_t pid;
  std::string profile_dir;  // the fresh profile; empty when the flags supplied one
  std::string endpoint;     // "ws://127.0.0.1:PORT/devtools/browser/ID" as printed; "" for a pipe
  // Pipe transport only: this process's ends of the socketpairs that are
  // the browser's descriptor 4 (it writes, we read) and 3 (it reads, we
  // write). Whoever opens the browser session takes them over; empty then,
  // and always empty for a WebSocket launch.
  core::UniqueFd pipe_from_browser;
  core::UniqueFd pipe_to_browser;
};

// Starts a browser with the settings of the browser scope that `page_scope`
// lies in, in a fresh profile, and waits for its DevTools endpoint (with the
// pipe transport, see uses_pipe_transport, there is none: the browser gets
// the pipe as its descriptors 3 and 4, its output goes to /dev/null, and the
// call returns once the process runs). First
// removes the profiles that killed runs left in the temporary directory
// (sweep_stale_profiles). In a scope that has ended it starts nothing.
//
// From the start on, the process belongs to `page_scope`: it gets SIGKILL
// when the scope ends (also when this call fails later), and it dies with
// this process unless LAMBDA_TASK_ROOT is set. `browser_gone` is lowered
// first thing, raised again when the call fails before the process has
// started, and otherwise raised by the exit watcher once the process has
// been reaped and its profile removed; the page scope's owner waits for it.
// Blocks the calling thread until the endpoint is known, the output ends,
// the endpoint read limit passes, or `page_scope` ends.
core::Result<RunningBrowser> launch_browser(const core::Scope& page_scope,
                                            std::shared_ptr<core::Signal> browser_gone);

// Ends `page_scope` once `lost` is raised (the browser connection is gone,
// and with it the browser), on the returned thread. The thread ends when
// either has happened or when its owner asks it to stop, so joining it
// never waits for the connection. It holds a handle of `page_scope`: the
// owner joins it from its own thread, while something else still holds the
// scope, so that the thread never drops the last handle itself.
[[nodiscard]] std::jthread watch_connection_loss(const core::Scope& page_scope,
                                                 std::shared_ptr<core::Signal> lost);

}  // namespace browser::launch
