#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "ladewartd/history/log_database.h"

namespace ladewartd {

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

// A session runs from the first status other than NotConnected after a
// NotConnected (or from the log's first change) to the next NotConnected.
// Brings the newest session's row up to date with a change to `status` and
// `modus` at `at` (Unix seconds): opens one, adds to its charging time and
// modes, or ends it. The writer calls it with each change it writes; the
// schema's step to version 2, with each change the file held already.
core::Status track_state(LogDatabase& db, std::optional<OpenSession>& session, std::int64_t at,
                         const std::string& status, const std::string& modus);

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

}  // namespace ladewartd
