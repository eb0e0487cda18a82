#pragma once

#include <memory>

#include "core/scope.h"
#include "core/signal.h"

namespace browser::session::internal {

// The process-wide list of open page scopes, which end_all_page_scopes
// (session.h) walks. `key` identifies the entry (the page scope's state);
// entering it twice keeps one entry. Thread-safe.
void enter_page_scope(const void* key, core::Scope page_scope,
                      std::shared_ptr<core::Signal> browser_gone);
void leave_page_scope(const void* key);

}  // namespace browser::session::internal
