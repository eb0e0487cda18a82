#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "ladewartd/history/history_range.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ladewartd {

// The charging log's SQLite database: one connection, its schema, and what
// the log writes and asks. ChargingLog puts a thread and a queue in front;
// this layer is plain calls on one connection and may be used by one thread
// at a time.
//
// Schema version 1 (PRAGMA user_version), times in Unix seconds:
//   state_changes(at, status, modus)          a change of status or mode
//   presses(at, button, route, ok, error)     every press (error NULL if ok)
//   unreachable(started, ended, error)        a span the box could not be
//                                             read; ended NULL while it lasts
// each with an index on its time.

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
  static constexpr int kSchemaVersion = 1;

  // Opens (kWrite: creates) the database at `path`; an empty path is a
  // database in memory. kWrite sets the WAL journal, synchronous=NORMAL and,
  // when `max_pages` is above 0, a bound on the file's size in pages (4
  // KiB), then brings the schema to kSchemaVersion. The error names the
  // file and what SQLite said ("file is not a database", ...).
  static core::Result<LogDatabase> open(const std::string& path, Access access,
                                        std::int64_t max_pages = 0);

  LogDatabase() = default;
  LogDatabase(LogDatabase&& other) noexcept;
  LogDatabase& operator=(LogDatabase&& other) noexcept;
  ~LogDatabase();
  LogDatabase(const LogDatabase&) = delete;
  LogDatabase& operator=(const LogDatabase&) = delete;

  // Runs statements without results.
  core::Status exec(std::string_view sql);
  core::Result<Statement> prepare(std::string_view sql);
  // What SQLite says of the last failure, with the file's name.
  core::Error error(std::string_view what) const;
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;  // for the error texts; ":memory:" in memory
};

// Brings `db` from its PRAGMA user_version up to kSchemaVersion, one step per
// version, each in its own transaction; refuses a newer version (a file of a
// later program: writing to it could break what that one relies on).
core::Status migrate(LogDatabase& db);

// What the log records, as the writer receives it.
struct LoggedState {
  std::chrono::sys_seconds at;  // when the words were read (or the read failed)
  std::optional<std::string> status;
  std::optional<std::string> modus;
  std::string error;  // non-empty: the box could not be read
};
struct LoggedPress {
  std::chrono::sys_seconds at;
  std::string button;
  std::string route;
  bool ok = false;
  std::string error;
};
using LogRecord = std::variant<LoggedState, LoggedPress>;

// Writes records to a migrated database: every press; a state only where its
// words differ from the last written; a span of unreachability when the
// error appears, its end when it goes. What was last written is read back
// from the file at start, so a restart with the same words writes no row,
// and a span left open by an earlier run (the service stopped while the box
// could not be read) goes on until the next good read.
class LogWriter {
 public:
  static core::Result<LogWriter> start(LogDatabase& db);

  // One transaction for all of `records`; on an error nothing of them is
  // written.
  core::Status write(LogDatabase& db, std::span<const LogRecord> records);
  // Deletes what is older than `before` (the newest state change always
  // stays: it is the state the history starts from).
  core::Status prune(LogDatabase& db, std::chrono::sys_seconds before);

 private:
  core::Status apply(LogDatabase& db, const LogRecord& record);

  std::optional<std::pair<std::string, std::string>> last_words_;
  std::optional<std::int64_t> open_span_;  // rowid of the unreachable row still open
};

// GET /history's body for `range`: at most `max_entries` entries, in time
// order, the last state change at or before range.since first.
inline constexpr std::size_t kMaxHistoryEntries = 10000;
core::Result<std::string> history_json(LogDatabase& db, const HistoryRange& range,
                                       std::size_t max_entries = kMaxHistoryEntries);

// GET /sessions' body: the newest `limit` sessions, newest first; the time
// charged in a session still open counts up to `now`.
core::Result<std::string> sessions_json(LogDatabase& db, int limit, std::chrono::sys_seconds now);

}  // namespace ladewartd
