#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "browser/launch/launch_settings.h"
#include "core/scope.h"

namespace browser::launch {

// Opens a browser scope: a child of `parent` carrying a fresh
// std::shared_ptr<LaunchSettings> (find<LaunchSettings>() on it and below),
// with `options` applied in order and then, unless an option set one, the
// executable chosen along PATH. Starts nothing.
// The second member ends the scope (and every page scope in it) and blocks
// until every browser launched from it has exited and been cleaned up, at
// most kEndBound (then it writes an ERROR: line and returns).
inline constexpr std::chrono::milliseconds kEndBound{5000};

std::pair<core::Scope, std::function<void()>> open_browser_scope(
    const core::Scope& parent, const std::vector<LaunchOption>& options);

}  // namespace browser::launch
