#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.h"
#include "ladewartd/history/history_range.h"
#include "ladewartd/history/log_database.h"

namespace ladewartd {

// The charging log's queries: each reads one connection (a reader's, or the
// writer's in memory) and makes its route's JSON body.

// GET /history's body for `range`: at most `max_entries` entries, in time
// order, the last state change at or before range.since first.
inline constexpr std::size_t kMaxHistoryEntries = 10000;
core::Result<std::string> history_json(LogDatabase& db, const HistoryRange& range,
                                       std::size_t max_entries = kMaxHistoryEntries);

// GET /sessions' body: the newest `limit` sessions, newest first; the time
// charged in a session still open counts up to `now`. Reads `limit` rows
// of the sessions' summary, however long the sessions were.
core::Result<std::string> sessions_json(LogDatabase& db, int limit, std::chrono::sys_seconds now);

}  // namespace ladewartd
