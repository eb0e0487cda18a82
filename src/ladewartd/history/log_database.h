#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// The newest session while it is open (the last change was not
// NotConnected), as the writer keeps its row in `sessions` up to date.
struct OpenSession {
  std::int64_t rowid = 0;
  std::int64_t start = 0;
  std::optional<std::int64_t> charging_since;  // set while the status is Charging
  std::vector<std::string> modes;              // in the order first seen
};

// Writes records to a migrated database: every press; a state only where its
// words differ from the last written; a span of unreachability when the
// error appears, its end when it goes; and with each state change and press
// its session's summary. What was last written is read back from the file at
// start, so a restart with the same words writes no row, and a span (or a
// session) left open by an earlier run goes on.
class LogWriter {
 public:
  static core::Result<LogWriter> start(LogDatabase& db);

  // One transaction for all of `records`; on an error nothing of them is
  // written (and db.busy() tells whether to try them again).
  core::Status write(LogDatabase& db, std::span<const LogRecord> records);
  // Deletes what is older than `before`, but not the state in force at
  // `before` (the newest change before it: the history starts from it) nor
  // a session that was still open then.
  core::Status prune(LogDatabase& db, std::chrono::sys_seconds before);

 private:
  core::Status apply(LogDatabase& db, const LogRecord& record);

  std::optional<std::pair<std::string, std::string>> last_words_;
  std::optional<std::int64_t> open_span_;  // rowid of the unreachable row still open
  std::optional<OpenSession> session_;
};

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
