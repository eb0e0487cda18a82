#pragma once

#include "browser/session/session.h"
#include "core/error.h"
#include "core/scope.h"

namespace browser::session::internal {

// Brings up the browser and the page of `state`: launches the browser
// (unless a browser session is open already), opens the browser session and
// watches it for loss, finds the page target, attaches a page session to it,
// starts the page session and sends the start-up commands. Processes and
// threads are bound to `page_scope`; the waits end with `scope`, the scope
// the task list was run in (the page scope or one derived from it). The
// caller holds state.start_mu. Members of `state` are set as they become
// known, so a failure leaves the state as far as it got.
core::Status bring_up(const core::Scope& page_scope, const core::Scope& scope,
                      PageScopeState& state);

}  // namespace browser::session::internal
