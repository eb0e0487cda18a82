#include "ladewartd/history/log_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ladewartd/state/wallbox_state.h"
#include "wallbox/words.h"

namespace ladewartd {
namespace {

using std::chrono::sys_seconds;

std::int64_t unix_seconds(sys_seconds at) { return at.time_since_epoch().count(); }
sys_seconds from_unix(std::int64_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }
std::string stamp(std::int64_t seconds) { return utc_stamp(from_unix(seconds)); }

std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps a statement that returns no rows; resets it for its next use.
core::Status run(LogDatabase& db, sqlite3_stmt* stmt, std::string_view what) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return core::fail(db.error(what));
  return {};
}

// The steps from one schema version to the next: kSteps[v] turns version v
// into v + 1. A later version adds one step at the end, and never changes
// one that files in the field have already taken.
using MigrationStep = core::Status (*)(LogDatabase&);

core::Status create_version_1(LogDatabase& db) {
  // Rowid tables with one index on time each: the rows are small (a
  // change is about 30 bytes, its index entry about 15), every query is a
  // range or the newest row before a time, and the rowid breaks ties in the
  // order things were written.
  return db.exec(
      "CREATE TABLE IF NOT EXISTS state_changes("
      "  at INTEGER NOT NULL, status TEXT NOT NULL, modus TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS state_changes_at ON state_changes(at);"
      "CREATE TABLE IF NOT EXISTS presses("
      "  at INTEGER NOT NULL, button TEXT NOT NULL, route TEXT NOT NULL,"
      "  ok INTEGER NOT NULL, error TEXT);"
      "CREATE INDEX IF NOT EXISTS presses_at ON presses(at);"
      "CREATE TABLE IF NOT EXISTS unreachable("
      "  started INTEGER NOT NULL, ended INTEGER, error TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS unreachable_started ON unreachable(started);");
}

core::Status track_state(LogDatabase& db, std::optional<OpenSession>& session, std::int64_t at,
                         const std::string& status, const std::string& modus);

// The sessions' summary, made from the changes and presses already there.
core::Status create_version_2(LogDatabase& db) {
  if (core::Status ok =
          db.exec("CREATE TABLE IF NOT EXISTS sessions("
                  "  start INTEGER NOT NULL, ended INTEGER, charging_seconds INTEGER NOT NULL,"
                  "  charging_since INTEGER, modes TEXT NOT NULL, presses INTEGER NOT NULL);"
                  "CREATE INDEX IF NOT EXISTS sessions_start ON sessions(start);");
      !ok) {
    return ok;
  }
  core::Result<Statement> rows =
      db.prepare("SELECT at, status, modus FROM state_changes ORDER BY at, rowid");
  if (!rows) return core::fail(rows.error());
  std::optional<OpenSession> session;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
    if (core::Status ok = track_state(db, session, sqlite3_column_int64(rows->get(), 0),
                                      column_text(rows->get(), 1), column_text(rows->get(), 2));
        !ok) {
      return ok;
    }
  }
  if (rc != SQLITE_DONE) return core::fail(db.error("reading the state changes"));
  return db.exec(
      "UPDATE sessions SET presses = (SELECT count(*) FROM presses"
      "  WHERE at >= sessions.start AND (sessions.ended IS NULL OR at < sessions.ended))");
}

constexpr std::array<MigrationStep, LogDatabase::kSchemaVersion> kSteps = {create_version_1,
                                                                           create_version_2};

core::Result<int> user_version(LogDatabase& db) {
  core::Result<Statement> stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return core::fail(stmt.error());
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return core::fail(db.error("reading its version"));
  return sqlite3_column_int(stmt->get(), 0);
}

// A setting that answers with a row (journal_mode says the mode it got).
core::Result<std::string> pragma_value(LogDatabase& db, std::string_view sql) {
  core::Result<Statement> stmt = db.prepare(sql);
  if (!stmt) return core::fail(stmt.error());
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return column_text(stmt->get(), 0);
  if (rc == SQLITE_DONE) return std::string();
  return core::fail(db.error(sql));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

LogDatabase::LogDatabase(LogDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), busy_(other.busy_) {}
LogDatabase& LogDatabase::operator=(LogDatabase&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    busy_ = other.busy_;
  }
  return *this;
}
LogDatabase::~LogDatabase() { sqlite3_close_v2(db_); }

core::Error LogDatabase::error(std::string_view what) {
  // Extended codes are on: SQLITE_BUSY_RECOVERY, _SNAPSHOT and their kin
  // are the same passing state, told by the primary code in the low byte.
  const int code = (db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_NOMEM) & 0xff;
  busy_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  std::string text = "charging log " + path_ + ": " + std::string(what) + ": ";
  text += db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  return core::Error(std::move(text));
}

core::Status LogDatabase::exec(std::string_view sql) {
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return core::fail(error(sql.substr(0, sql.find_first_of("(;"))));
  }
  return {};
}

core::Result<Statement> LogDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return core::fail(error(sql.substr(0, 40)));
  }
  return Statement(stmt);
}

core::Result<LogDatabase> LogDatabase::open(const std::string& path, Access access,
                                            std::int64_t max_pages,
                                            std::chrono::milliseconds busy_wait) {
  LogDatabase db;
  db.path_ = path.empty() ? ":memory:" : path;
  // Each connection is used by one thread at a time (the writer's by the
  // writer, a reader's by the query that has taken it): no mutex inside
  // SQLite needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= access == Access::kWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                    : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(db.path_.c_str(), &db.db_, flags, nullptr) != SQLITE_OK) {
    return core::fail(db.error("cannot open"));
  }
  sqlite3_extended_result_codes(db.db_, 1);
  // Another process on the same file (a second service by mistake, sqlite3
  // on the command line) usually holds its lock briefly; SQLite waits for
  // it this long, and the writer tries again after that (ChargingLog).
  sqlite3_busy_timeout(db.db_, static_cast<int>(busy_wait.count()));
  if (access == Access::kRead) {
    // The first statement is where a file that is no database shows.
    if (core::Result<int> version = user_version(db); !version) return core::fail(version.error());
    return db;
  }
  if (!path.empty()) {
    // WAL: readers (the HTTP requests) never wait for the writer, nor it
    // for them. A commit is in the WAL file once COMMIT returns; with
    // synchronous=NORMAL it is not yet synced, so a crash of the process
    // (SIGKILL, OOM) loses nothing committed, and only a power cut can lose
    // the last transactions (never the file's consistency). FULL would sync
    // at every commit, a write to the SD card of a small box for each
    // change, for the last seconds of the log in a power cut.
    core::Result<std::string> mode = pragma_value(db, "PRAGMA journal_mode=WAL");
    if (!mode) return core::fail(mode.error());
    if (*mode != "wal") return core::fail(db.error("no WAL journal (got " + *mode + ")"));
    if (core::Status ok = db.exec("PRAGMA synchronous=NORMAL"); !ok) return core::fail(ok.error());
  }
  if (max_pages > 0) {
    core::Result<std::string> set =
        pragma_value(db, "PRAGMA max_page_count=" + std::to_string(max_pages));
    if (!set) return core::fail(set.error());
  }
  if (core::Status migrated = migrate(db); !migrated) return core::fail(migrated.error());
  return db;
}

core::Status migrate(LogDatabase& db) {
  core::Result<int> version = user_version(db);
  if (!version) return core::fail(version.error());
  if (*version > LogDatabase::kSchemaVersion) {
    return core::fail("charging log " + db.path() + ": schema version " +
                      std::to_string(*version) + " is newer than this program's (" +
                      std::to_string(LogDatabase::kSchemaVersion) + ")");
  }
  for (int v = *version; v < LogDatabase::kSchemaVersion; ++v) {
    if (core::Status ok = db.exec("BEGIN IMMEDIATE"); !ok) return ok;
    core::Status step = kSteps[static_cast<std::size_t>(v)](db);
    if (step) step = db.exec("PRAGMA user_version=" + std::to_string(v + 1));
    if (step) step = db.exec("COMMIT");
    if (!step) {
      (void)db.exec("ROLLBACK");
      return step;
    }
  }
  return {};
}

namespace {

constexpr std::string_view kNotConnected = "NotConnected";
constexpr std::string_view kCharging = "Charging";

// A session runs from the first status other than NotConnected after a
// NotConnected (or from the log's first change) to the next NotConnected.
// Brings the newest session's row up to date with a change to `status` and
// `modus` at `at`: opens one, adds to its charging time and modes, or ends
// it.
core::Status track_state(LogDatabase& db, std::optional<OpenSession>& session, std::int64_t at,
                         const std::string& status, const std::string& modus) {
  const bool charging = status == kCharging;
  if (status == kNotConnected || !session) {
    if (session) {
      core::Result<Statement> end = db.prepare(
          "UPDATE sessions SET ended = ?1, charging_seconds = charging_seconds + ?2,"
          " charging_since = NULL WHERE rowid = ?3");
      if (!end) return core::fail(end.error());
      sqlite3_bind_int64(end->get(), 1, at);
      sqlite3_bind_int64(
          end->get(), 2,
          session->charging_since ? std::max<std::int64_t>(0, at - *session->charging_since) : 0);
      sqlite3_bind_int64(end->get(), 3, session->rowid);
      if (core::Status ok = run(db, end->get(), "ending a session"); !ok) return ok;
      session.reset();
    }
    if (status == kNotConnected) return {};
    core::Result<Statement> insert = db.prepare(
        "INSERT INTO sessions(start, ended, charging_seconds, charging_since, modes, presses)"
        " VALUES(?1, NULL, 0, ?2, ?3, 0)");
    if (!insert) return core::fail(insert.error());
    sqlite3_bind_int64(insert->get(), 1, at);
    if (charging) {
      sqlite3_bind_int64(insert->get(), 2, at);
    } else {
      sqlite3_bind_null(insert->get(), 2);
    }
    bind_text(insert->get(), 3, nlohmann::json::array({modus}).dump());
    if (core::Status ok = run(db, insert->get(), "starting a session"); !ok) return ok;
    session = OpenSession{sqlite3_last_insert_rowid(db.handle()),
                          at,
                          charging ? std::optional<std::int64_t>(at) : std::nullopt,
                          {modus}};
    return {};
  }
  std::vector<std::string> modes = session->modes;
  if (std::find(modes.begin(), modes.end(), modus) == modes.end()) modes.push_back(modus);
  core::Result<Statement> update = db.prepare(
      "UPDATE sessions SET charging_seconds = charging_seconds + ?1, charging_since = ?2,"
      " modes = ?3 WHERE rowid = ?4");
  if (!update) return core::fail(update.error());
  // Charging time is counted from each Charging change to the change after
  // it, whatever that is: what ran so far is added here, and a status that
  // is still Charging counts on from this change.
  sqlite3_bind_int64(
      update->get(), 1,
      session->charging_since ? std::max<std::int64_t>(0, at - *session->charging_since) : 0);
  if (charging) {
    sqlite3_bind_int64(update->get(), 2, at);
  } else {
    sqlite3_bind_null(update->get(), 2);
  }
  bind_text(update->get(), 3, nlohmann::json(modes).dump());
  sqlite3_bind_int64(update->get(), 4, session->rowid);
  if (core::Status ok = run(db, update->get(), "updating a session"); !ok) return ok;
  session->charging_since = charging ? std::optional<std::int64_t>(at) : std::nullopt;
  session->modes = std::move(modes);
  return {};
}

// Rolls back after a failed step without touching what error() remembered
// of the failure.
void roll_back(LogDatabase& db) {
  sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace

core::Result<LogWriter> LogWriter::start(LogDatabase& db) {
  LogWriter writer;
  core::Result<Statement> last = db.prepare(
      "SELECT status, modus FROM state_changes ORDER BY at DESC, rowid DESC LIMIT 1");
  if (!last) return core::fail(last.error());
  if (sqlite3_step(last->get()) == SQLITE_ROW) {
    writer.last_words_.emplace(column_text(last->get(), 0), column_text(last->get(), 1));
  }
  core::Result<Statement> open =
      db.prepare("SELECT rowid FROM unreachable WHERE ended IS NULL ORDER BY started DESC LIMIT 1");
  if (!open) return core::fail(open.error());
  if (sqlite3_step(open->get()) == SQLITE_ROW) writer.open_span_ = sqlite3_column_int64(open->get(), 0);
  core::Result<Statement> session = db.prepare(
      "SELECT rowid, start, ended, charging_since, modes FROM sessions"
      " ORDER BY start DESC, rowid DESC LIMIT 1");
  if (!session) return core::fail(session.error());
  sqlite3_stmt* s = session->get();
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 2) == SQLITE_NULL) {
    OpenSession open_session{
        sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), std::nullopt, {}};
    if (sqlite3_column_type(s, 3) != SQLITE_NULL)
      open_session.charging_since = sqlite3_column_int64(s, 3);
    const nlohmann::json modes = nlohmann::json::parse(column_text(s, 4), nullptr, false);
    if (modes.is_array()) {
      for (const auto& mode : modes) {
        if (mode.is_string()) open_session.modes.push_back(mode.get<std::string>());
      }
    }
    writer.session_ = std::move(open_session);
  }
  return writer;
}

core::Status LogWriter::apply(LogDatabase& db, const LogRecord& record) {
  if (const auto* press = std::get_if<LoggedPress>(&record)) {
    core::Result<Statement> insert =
        db.prepare("INSERT INTO presses(at, button, route, ok, error) VALUES(?, ?, ?, ?, ?)");
    if (!insert) return core::fail(insert.error());
    sqlite3_stmt* s = insert->get();
    sqlite3_bind_int64(s, 1, unix_seconds(press->at));
    bind_text(s, 2, press->button);
    bind_text(s, 3, press->route);
    sqlite3_bind_int(s, 4, press->ok ? 1 : 0);
    if (press->ok) {
      sqlite3_bind_null(s, 5);
    } else {
      bind_text(s, 5, press->error);
    }
    if (core::Status ok = run(db, s, "writing a press"); !ok) return ok;
    if (!session_ || unix_seconds(press->at) < session_->start) return {};
    core::Result<Statement> count =
        db.prepare("UPDATE sessions SET presses = presses + 1 WHERE rowid = ?");
    if (!count) return core::fail(count.error());
    sqlite3_bind_int64(count->get(), 1, session_->rowid);
    return run(db, count->get(), "counting a press");
  }
  const auto& state = std::get<LoggedState>(record);
  if (state.status && state.modus &&
      (!last_words_ || last_words_->first != *state.status || last_words_->second != *state.modus)) {
    core::Result<Statement> insert =
        db.prepare("INSERT INTO state_changes(at, status, modus) VALUES(?, ?, ?)");
    if (!insert) return core::fail(insert.error());
    sqlite3_bind_int64(insert->get(), 1, unix_seconds(state.at));
    bind_text(insert->get(), 2, *state.status);
    bind_text(insert->get(), 3, *state.modus);
    if (core::Status ok = run(db, insert->get(), "writing a state change"); !ok) return ok;
    if (core::Status ok =
            track_state(db, session_, unix_seconds(state.at), *state.status, *state.modus);
        !ok) {
      return ok;
    }
    last_words_.emplace(*state.status, *state.modus);
  }
  if (!state.error.empty() && !open_span_) {
    core::Result<Statement> insert =
        db.prepare("INSERT INTO unreachable(started, ended, error) VALUES(?, NULL, ?)");
    if (!insert) return core::fail(insert.error());
    sqlite3_bind_int64(insert->get(), 1, unix_seconds(state.at));
    bind_text(insert->get(), 2, state.error);
    if (core::Status ok = run(db, insert->get(), "writing a span"); !ok) return ok;
    open_span_ = sqlite3_last_insert_rowid(db.handle());
  } else if (state.error.empty() && open_span_) {
    core::Result<Statement> update = db.prepare("UPDATE unreachable SET ended = ? WHERE rowid = ?");
    if (!update) return core::fail(update.error());
    sqlite3_bind_int64(update->get(), 1, unix_seconds(state.at));
    sqlite3_bind_int64(update->get(), 2, *open_span_);
    if (core::Status ok = run(db, update->get(), "ending a span"); !ok) return ok;
    open_span_.reset();
  }
  return {};
}

core::Status LogWriter::write(LogDatabase& db, std::span<const LogRecord> records) {
  // What is remembered as written must match the file if the transaction
  // goes back.
  const auto saved_words = last_words_;
  const auto saved_span = open_span_;
  const auto saved_session = session_;
  if (core::Status ok = db.exec("BEGIN IMMEDIATE"); !ok) return ok;
  core::Status written;
  for (const LogRecord& record : records) {
    written = apply(db, record);
    if (!written) break;
  }
  if (written) written = db.exec("COMMIT");
  if (!written) {
    roll_back(db);
    last_words_ = saved_words;
    open_span_ = saved_span;
    session_ = saved_session;
  }
  return written;
}

core::Status LogWriter::prune(LogDatabase& db, sys_seconds before) {
  const std::string cut = std::to_string(unix_seconds(before));
  if (core::Status ok = db.exec("BEGIN IMMEDIATE"); !ok) return ok;
  // The state in force at the cut is the newest change before it; a
  // session still open then keeps its row (and so its start and charging
  // time) until it has ended for as long as the others.
  core::Status pruned = db.exec("DELETE FROM state_changes WHERE at < " + cut +
                                " AND rowid <> (SELECT rowid FROM state_changes WHERE at < " + cut +
                                " ORDER BY at DESC, rowid DESC LIMIT 1);"
                                "DELETE FROM presses WHERE at < " +
                                cut +
                                ";"
                                "DELETE FROM unreachable WHERE ended IS NOT NULL AND ended < " +
                                cut +
                                ";"
                                "DELETE FROM sessions WHERE ended IS NOT NULL AND ended < " +
                                cut + ";");
  if (pruned) pruned = db.exec("COMMIT");
  if (!pruned) roll_back(db);
  return pruned;
}

namespace {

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
