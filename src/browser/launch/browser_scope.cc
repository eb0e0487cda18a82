#include "browser/launch/browser_scope.h"

#include <cstdlib>
#include <memory>

#include "browser/launch/executable.h"
#include "core/log.h"

namespace browser::launch {

std::pair<core::Scope, std::function<void()>> open_browser_scope(
    const core::Scope& parent, const std::vector<LaunchOption>& options) {
  auto settings = std::make_shared<LaunchSettings>();
  for (const LaunchOption& option : options) option(*settings);
  if (const char* named = std::getenv("LADEWART_BROWSER");
      settings->exec_path.empty() && named != nullptr && *named != '\0') {
    // Checked at launch, where a failure ends the run as a browser that
    // cannot be found does.
    settings->exec_path = named;
    settings->exec_named_by_user = true;
  } else if (settings->exec_path.empty()) {
    const char* path_env = std::getenv("PATH");
    settings->exec_path = choose_executable(path_env != nullptr ? path_env : "");
  }
  core::Scope scope = parent.child_with_value(settings);
  auto end_browser_scope = [scope, settings] {
    scope.end();
    // Each page scope's close has waited for its own browser already; this
    // only waits for one whose page scope was never closed, and not for good.
    if (!settings->wait_no_watchers_for(kEndBound)) {
      core::log::error("a browser did not end within " + std::to_string(kEndBound.count()) +
                       " ms of closing its browser scope");
      // The watchers that still run hold the settings and are joined (or,
      // the last one, detached) when the settings go.
      return;
    }
    // Every watcher has done its work; this only collects the threads.
    settings->join_watchers();
  };
  return {scope, end_browser_scope};
}

}  // namespace browser::launch
