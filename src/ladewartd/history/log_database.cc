#include "ladewartd/history/log_database.h"

#include <sqlite3.h>

#include <array>
#include <optional>
#include <utility>

#include "ladewartd/history/log_writer.h"

namespace ladewartd {
namespace {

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

std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

core::Status run_statement(LogDatabase& db, sqlite3_stmt* stmt, std::string_view what) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return core::fail(db.error(what));
  return {};
}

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

}  // namespace ladewartd
