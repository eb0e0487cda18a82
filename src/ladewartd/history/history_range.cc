#include "ladewartd/history/history_range.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace ladewartd {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// The digits at [pos, pos + n) as a number; nothing when any is not one.
std::optional<int> number_at(std::string_view text, std::size_t pos, std::size_t n) {
  std::string_view part = text.substr(pos, n);
  if (part.size() != n || !all_digits(part)) return std::nullopt;
  int value = 0;
  std::from_chars(part.data(), part.data() + part.size(), value);
  return value;
}

std::optional<std::chrono::sys_seconds> parse_iso(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, exactly: what the service writes itself. Offsets
  // and fractions are refused rather than half understood.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto year = number_at(text, 0, 4);
  auto month = number_at(text, 5, 2);
  auto day = number_at(text, 8, 2);
  auto hour = number_at(text, 11, 2);
  auto minute = number_at(text, 14, 2);
  auto second = number_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses February 30th and month 13; a leap second is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_time_point(std::string_view text) {
  if (all_digits(text)) {
    // Twelve digits reach far past any date the log holds and stay far from
    // overflowing anything.
    if (text.size() > 12) return std::nullopt;
    std::int64_t seconds = 0;
    std::from_chars(text.data(), text.data() + text.size(), seconds);
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
  }
  return parse_iso(text);
}

core::Result<HistoryRange> parse_history_range(std::optional<std::string_view> since,
                                               std::optional<std::string_view> until,
                                               std::chrono::sys_seconds now) {
  HistoryRange range{now - kDefaultHistorySpan, now};
  if (until) {
    std::optional<std::chrono::sys_seconds> at = parse_time_point(*until);
    if (!at) return core::fail("until must be a time like 2026-12-17T08:00:00Z or Unix seconds");
    range.until = *at;
    range.since = *at - kDefaultHistorySpan;
  }
  if (since) {
    std::optional<std::chrono::sys_seconds> at = parse_time_point(*since);
    if (!at) return core::fail("since must be a time like 2026-12-17T08:00:00Z or Unix seconds");
    range.since = *at;
  }
  if (range.since > range.until) return core::fail("since is after until");
  if (range.until - range.since > kMaxHistorySpan) {
    return core::fail("the range is longer than 400 days");
  }
  return range;
}

core::Result<int> parse_sessions_limit(std::optional<std::string_view> limit) {
  if (!limit) return kDefaultSessions;
  // Up to four digits; beyond that it is no count anyone means.
  int value = 0;
  if (!all_digits(*limit) || limit->size() > 4) {
    return core::fail("limit must be a whole number above 0");
  }
  std::from_chars(limit->data(), limit->data() + limit->size(), value);
  if (value < 1) return core::fail("limit must be a whole number above 0");
  return std::min(value, kMaxSessions);
}

}  // namespace ladewartd
