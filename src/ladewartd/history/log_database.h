#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ladewartd {

// The charging log's SQLite database: one connection and its schema; what
// the log writes is in log_writer.h, what it asks in log_queries.h.
// ChargingLog puts a thread and a queue in front; this layer is plain calls
// on one connection and may be used by one thread at a time.
//
// Schema version 2 (PRAGMA user_version), times in Unix seconds:
//   state_changes(at, status, modus)          a change of status or mode
//   presses(at, button, route, ok, error)     every press (error NULL if ok)
//   unreachable(started, ended, error)        a span the box could not be
//                                             read; ended NULL while it lasts
//   sessions(start, ended, charging_seconds,  (2) each session as it stands:
//            charging_since, modes, presses)  ended NULL while open,
//                                             charging_since the start of
//                                             the charging still going on,
//                                             modes a JSON array of words
// each with an index on its time. The sessions are a summary the writer
// keeps with every change, so GET /sessions reads a row per session however
// many changes a session had, and retention may delete the changes of a
// session that is still open.

// A prepared statement, finalized on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class LogDatabase;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection; closed on destruction. Moving leaves a closed one.
class LogDatabase {
 public:
  enum class Access { kWrite, kRead };
  // The version this program writes, and what it makes of an older file.
  static constexpr int kSchemaVersion = 2;
  // How long a statement waits for a lock another connection holds (another
  // program on the file, or a checkpoint) before it fails as busy().
  static constexpr std::chrono::milliseconds kBusyWait{2000};

  // Opens (kWrite: creates) the database at `path`; an empty path is a
  // database in memory. kRead opens it read-only. kWrite sets the WAL
  // journal, synchronous=NORMAL and, when `max_pages` is above 0, a bound on
  // the file's size in pages (4 KiB), then brings the schema to
  // kSchemaVersion. The error names the file and what SQLite said ("file is
  // not a database", ...).
  static core::Result<LogDatabase> open(const std::string& path, Access access,
                                        std::int64_t max_pages = 0,
                                        std::chrono::milliseconds busy_wait = kBusyWait);

  LogDatabase() = default;
  LogDatabase(LogDatabase&& other) noexcept;
  LogDatabase& operator=(LogDatabase&& other) noexcept;
  ~LogDatabase();
  LogDatabase(const LogDatabase&) = delete;
  LogDatabase& operator=(const LogDatabase&) = delete;

  // Runs statements without results.
  core::Status exec(std::string_view sql);
  core::Result<Statement> prepare(std::string_view sql);
  // What SQLite says of the last failure, with the file's name; remembers
  // whether that failure was busy().
  core::Error error(std::string_view what);
  // Whether the last error() was a lock held by another connection past
  // the busy wait (SQLITE_BUSY, SQLITE_LOCKED): a passing state, unlike a
  // full disk or a broken file.
  bool busy() const { return busy_; }
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;  // for the error texts; ":memory:" in memory
  bool busy_ = false;
};

// Brings `db` from its PRAGMA user_version up to kSchemaVersion, one step per
// version, each in its own transaction; refuses a newer version (a file of a
// later program: writing to it could break what that one relies on).
core::Status migrate(LogDatabase& db);

// What the log's statements share, on a connection of one thread.
// The text of a column of the current row; empty for NULL.
std::string column_text(sqlite3_stmt* stmt, int column);
void bind_text(sqlite3_stmt* stmt, int index, std::string_view text);
// Steps a statement that returns no rows; resets it for its next use.
core::Status run_statement(LogDatabase& db, sqlite3_stmt* stmt, std::string_view what);
// The file's times: whole seconds since the Unix epoch.
inline std::int64_t unix_seconds(std::chrono::sys_seconds at) {
  return at.time_since_epoch().count();
}

}  // namespace ladewartd
