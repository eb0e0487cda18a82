/*
 * Table-driven checks of how the text of a query's time bounds and session limit becomes a window
 * or a count. Each test walks an array of cases, labels the current one for failure output, calls
 * the parser and compares the result with the expected value or expected refusal. The current time
 * is passed in as a constant, so no result depends on the clock.
 */
#include "ladewartd/history/history_range.h"

#include <gtest/gtest.h>

namespace ladewartd {
namespace {

using std::chrono::sys_seconds;

sys_seconds at(std::int64_t unix) { return sys_seconds(std::chrono::seconds(unix)); }

TEST(HistoryRange, ParsesBoundsAndRefusesWhatIsNotARange) {
  // The defaults are counted from here: with both bounds absent, since is 1797494400 - 86400 =
  // 1797408000.
  const sys_seconds now = at(1797494400);  // 2026-12-17T08:00:00Z
  struct Case {
    const char* name;
    // {} leaves the bound out and takes its default; "" is a bound that was given, and is refused
    // as malformed.
    std::optional<std::string_view> since;
    std::optional<std::string_view> until;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;  // nothing: a 400
  };
  // The limit is inclusive: 400 * 86400 = 34560000 seconds passes, one second more fails.
  const Case cases[] = {
      {"default: the last day", {}, {}, {{1797408000, 1797494400}}},
      {"iso since", "2026-12-17T07:00:00Z", {}, {{1797490800, 1797494400}}},
      {"unix since", "1797490800", {}, {{1797490800, 1797494400}}},
      {"until alone: the day before it", {}, "1797408000", {{1797321600, 1797408000}}},
      {"both", "2026-01-01T00:00:00Z", "2026-12-31T23:59:59Z", {{1767225600, 1798761599}}},
      {"empty window", "1797490800", "1797490800", {{1797490800, 1797490800}}},
      {"exactly 400 days", "0", "34560000", {{0, 34560000}}},
      {"one second over 400 days", "0", "34560001", {}},
      {"reversed", "1797494400", "1797490800", {}},
      {"leap day", "2028-02-29T00:00:00Z", "2028-03-01T00:00:00Z", {{1835395200, 1835481600}}},
      {"no such day", "2026-02-29T00:00:00Z", {}, {}},
      {"month 13", "2026-13-01T00:00:00Z", {}, {}},
      {"hour 24", "2026-12-17T24:00:00Z", {}, {}},
      {"offset", "2026-12-17T08:00:00+01:00", {}, {}},
      {"fraction", "2026-12-17T08:00:00.5Z", {}, {}},
      {"no zone", "2026-12-17T08:00:00", {}, {}},
      {"date alone", "2026-12-17", {}, {}},
      {"negative", "-5", {}, {}},
      {"sign", "+5", {}, {}},
      {"thirteen digits", "1797494400000", {}, {}},
      {"empty", "", {}, {}},
      {"junk until", {}, "tomorrow", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<HistoryRange> range = parse_history_range(c.since, c.until, now);
    if (!c.want) {
      EXPECT_FALSE(range);
      continue;
    }
    // Fatal, because the lines below dereference the range; a failure here also ends the remaining
    // cases.
    ASSERT_TRUE(range) << range.error().text();
    EXPECT_EQ(range->since, at(c.want->first));
    EXPECT_EQ(range->until, at(c.want->second));
  }
}

TEST(HistoryRange, SessionLimitHasADefaultAndACeiling) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<int> want;
  };
  // "9999" still parses and is cut to 100, while "10000" is refused for its length before its
  // value is read.
  const Case cases[] = {{{}, 20},     {"1", 1},      {"100", 100}, {"101", 100}, {"9999", 100},
                        {"0", {}},    {"-1", {}},    {"", {}},     {"ten", {}},  {"10000", {}},
                        {"5.0", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
    core::Result<int> limit = parse_sessions_limit(c.text);
    // Once this holds, a limit that has a value implies an expected one, so both can be
    // dereferenced below.
    ASSERT_EQ(limit.has_value(), c.want.has_value());
    if (limit) {
      EXPECT_EQ(*limit, *c.want);
    }
  }
}

}  // namespace
}  // namespace ladewartd
