#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ladewartd {

// The time window of GET /history, whole seconds, UTC.
struct HistoryRange {
  std::chrono::sys_seconds since;
  std::chrono::sys_seconds until;
};

// The longest window a request may ask for: the log keeps at most this much
// by default, and a bound here bounds the work of one request.
inline constexpr std::chrono::days kMaxHistorySpan{400};
// The window when a bound is left out: the day before `until`.
inline constexpr std::chrono::hours kDefaultHistorySpan{24};

// A point in time as a client writes it: "2026-12-17T08:00:00Z" (ISO 8601,
// UTC, whole seconds, nothing else) or Unix seconds ("1797494400", at most
// twelve digits). Nothing when it is neither.
std::optional<std::chrono::sys_seconds> parse_time_point(std::string_view text);

// The window from the query's `since` and `until` (either may be absent):
// until defaults to `now`, since to kDefaultHistorySpan before until. An
// error (for a 400) when a bound is malformed, since is after until, or the
// window is longer than kMaxHistorySpan.
core::Result<HistoryRange> parse_history_range(std::optional<std::string_view> since,
                                               std::optional<std::string_view> until,
                                               std::chrono::sys_seconds now);

// GET /sessions: how many sessions, newest first.
inline constexpr int kDefaultSessions = 20;
inline constexpr int kMaxSessions = 100;
// The query's `limit`: kDefaultSessions when absent, cut to kMaxSessions
// when larger; an error (for a 400) when it is not a whole number above 0.
core::Result<int> parse_sessions_limit(std::optional<std::string_view> limit);

}  // namespace ladewartd
