#include "ladewartd/history/log_queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "ladewartd/state/wallbox_state.h"

namespace ladewartd {
namespace {

using std::chrono::sys_seconds;

sys_seconds from_unix(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }
std::string stamp(std::int64_t seconds) { return utc_stamp(from_unix(seconds)); }

// The history's JSON is written by hand: a year's answer is 10,000 entries,
// and building a JSON object for each took several times the whole
// query's budget. Text from the file is escaped here; bytes that are not
// UTF-8 (an error text from a broken page) become U+FFFD.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed sequence led by c, or 0.
      std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                      : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
      bool ok = n > 0 && i + n <= text.size();
      for (std::size_t k = 1; ok && k < n; ++k) {
        ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (ok && n == 3) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        ok = !(c == 0xe0 && second < 0xa0) && !(c == 0xed && second >= 0xa0);  // overlong, surrogate
      } else if (ok && n == 4) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        ok = !(c == 0xf0 && second < 0x90) && !(c == 0xf4 && second >= 0x90);
      }
      if (ok) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  out += '"';
}

void append_field(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  append_string(out, text);
}

// The kinds of entries, as the queries below name them.
enum EntryKind : int { kPressEntry = 0, kSpanEntry = 1, kStateEntry = 2 };

// The columns of the history's rows: at, kind, then by kind
//   state:       status, modus
//   press:       button, route, ok, error
//   unreachable: error, ended
void append_entry(std::string& out, sqlite3_stmt* s) {
  const std::int64_t at = sqlite3_column_int64(s, 0);
  out += "{\"at\":\"";
  out += stamp(at);
  out += '"';
  switch (sqlite3_column_int(s, 1)) {
    case kStateEntry:
      out += ",\"kind\":\"state\"";
      append_field(out, "status", column_text(s, 2));
      append_field(out, "modus", column_text(s, 3));
      break;
    case kPressEntry: {
      out += ",\"kind\":\"press\"";
      append_field(out, "button", column_text(s, 2));
      append_field(out, "route", column_text(s, 3));
      const bool ok = sqlite3_column_int(s, 4) != 0;
      out += ok ? ",\"ok\":true" : ",\"ok\":false";
      if (sqlite3_column_type(s, 5) != SQLITE_NULL) append_field(out, "error", column_text(s, 5));
      break;
    }
    default:
      out += ",\"kind\":\"unreachable\",\"until\":";
      if (sqlite3_column_type(s, 5) == SQLITE_NULL) {
        out += "null";
      } else {
        out += '"';
        out += stamp(sqlite3_column_int64(s, 5));
        out += '"';
      }
      append_field(out, "error", column_text(s, 2));
      break;
  }
  out += '}';
}

// Runs `sql` with since, until and the row limit bound as ?1, ?2 and ?3,
// appending each row as an entry; how many there were.
core::Result<std::size_t> append_entries(LogDatabase& db, std::string_view sql,
                                         const HistoryRange& range, std::size_t limit,
                                         std::string& out, std::size_t& written) {
  core::Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return core::fail(stmt.error());
  sqlite3_bind_int64(stmt->get(), 1, unix_seconds(range.since));
  sqlite3_bind_int64(stmt->get(), 2, unix_seconds(range.until));
  sqlite3_bind_int64(stmt->get(), 3, static_cast<std::int64_t>(limit));
  std::size_t rows = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    ++rows;
    if (rows > limit) continue;  // the one past the bound only tells that there is more
    if (written++ > 0) out += ',';
    append_entry(out, stmt->get());
  }
  if (rc != SQLITE_DONE) return core::fail(db.error("reading the history"));
  return rows;
}

}  // namespace

core::Result<std::string> history_json(LogDatabase& db, const HistoryRange& range,
                                       std::size_t max_entries) {
  std::string entries;
  std::size_t written = 0;
  // The state at `since` leads, so a timeline can be drawn from there.
  core::Result<std::size_t> rows = append_entries(
      db,
      "SELECT at, 2, status, modus FROM state_changes WHERE at <= ?1"
      " ORDER BY at DESC, rowid DESC LIMIT 1",
      range, max_entries, entries, written);
  // Then the span the box was in at `since`, if it was: spans never
  // overlap, so it is the latest one started before.
  if (rows) {
    rows = append_entries(
        db,
        "SELECT * FROM (SELECT started, 1, error, NULL, NULL, ended FROM unreachable"
        " WHERE started < ?1 ORDER BY started DESC, rowid DESC LIMIT 1)"
        " WHERE ended IS NULL OR ended >= ?1",
        range, max_entries > written ? max_entries - written : 0, entries, written);
  }
  // Then everything in the window, in one merge of the three time indexes:
  // SQLite walks each in order and stops at the limit, so a year's window
  // reads no more rows than it answers. Ordered by time alone, which needs
  // no sort: within one second the merge takes the arms in their order here
  // (a press before the change it caused), and each arm its rows in the
  // order written (the index holds equal times in rowid order).
  bool truncated = false;
  if (rows) {
    const std::size_t room = max_entries > written ? max_entries - written : 0;
    rows = append_entries(
        db,
        "SELECT at, 0, button, route, ok, error FROM presses WHERE at >= ?1 AND at <= ?2"
        " UNION ALL SELECT started, 1, error, NULL, NULL, ended FROM unreachable"
        "  WHERE started >= ?1 AND started <= ?2"
        " UNION ALL SELECT at, 2, status, modus, NULL, NULL FROM state_changes"
        "  WHERE at > ?1 AND at <= ?2"
        " ORDER BY 1 LIMIT ?3 + 1",
        range, room, entries, written);
    if (rows) truncated = *rows > room;
  }
  if (!rows) return core::fail(rows.error());
  std::string body = "{\"since\":\"" + utc_stamp(range.since) + "\",\"until\":\"" +
                     utc_stamp(range.until) + "\",\"truncated\":" + (truncated ? "true" : "false") +
                     ",\"entries\":[";
  body += entries;
  body += "]}";
  return body;
}

core::Result<std::string> sessions_json(LogDatabase& db, int limit, sys_seconds now) {
  core::Result<Statement> stmt = db.prepare(
      "SELECT start, ended, charging_seconds, charging_since, modes, presses FROM sessions"
      " ORDER BY start DESC, rowid DESC LIMIT ?1");
  if (!stmt) return core::fail(stmt.error());
  sqlite3_stmt* s = stmt->get();
  sqlite3_bind_int(s, 1, limit);
  nlohmann::json list = nlohmann::json::array();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const bool open = sqlite3_column_type(s, 1) == SQLITE_NULL;
    std::int64_t charging = sqlite3_column_int64(s, 2);
    if (open && sqlite3_column_type(s, 3) != SQLITE_NULL) {
      charging += std::max<std::int64_t>(0, unix_seconds(now) - sqlite3_column_int64(s, 3));
    }
    nlohmann::json modes = nlohmann::json::parse(column_text(s, 4), nullptr, false);
    if (!modes.is_array()) modes = nlohmann::json::array();
    list.push_back(
        {{"start", stamp(sqlite3_column_int64(s, 0))},
         {"end", open ? nlohmann::json() : nlohmann::json(stamp(sqlite3_column_int64(s, 1)))},
         {"charging_seconds", charging},
         {"modes", std::move(modes)},
         {"presses", sqlite3_column_int64(s, 5)}});
  }
  if (rc != SQLITE_DONE) return core::fail(db.error("reading the sessions"));
  return nlohmann::json{{"sessions", std::move(list)}}.dump();
}

}  // namespace ladewartd
