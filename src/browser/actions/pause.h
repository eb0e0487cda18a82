#pragma once

#include <chrono>

#include "browser/session/session.h"
#include "core/error.h"
#include "core/scope.h"

namespace browser::actions {

// Waits `length` unless `scope` ends first; then fails with the scope's end
// reason at once. An ended scope fails without waiting; a length of zero (or
// less) in a live scope succeeds at once. Blocks only the calling thread and
// leaves nothing running behind when it returns.
core::Status pause(const core::Scope& scope, std::chrono::nanoseconds length);

// The same wait as a browser action (the jobs pause after setting the
// viewport).
session::Action pause(std::chrono::nanoseconds length);

}  // namespace browser::actions
