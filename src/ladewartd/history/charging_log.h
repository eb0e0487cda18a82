#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/history/history_range.h"
#include "ladewartd/history/log_database.h"
#include "ladewartd/history/log_writer.h"
#include "ladewartd/history/read_connections.h"
#include "ladewartd/state/observer.h"

namespace ladewartd {

// The charging log: every change of the box's status or mode, every press
// and every span in which the box could not be read, in an SQLite database
// in the state directory (DIR/charging-log.sqlite3), kept for a number of
// days; without a directory, in memory for as long as the service runs.
//
// The service tells it on the job queue's worker; the observer calls only
// put a record on a bounded queue and return. One writer thread of the
// log's own owns the database connection for writing and writes what the
// queue holds in one transaction. When the queue is full a record is
// dropped and counted: the job queue never waits on the disk.
//
// A database locked by another program (sqlite3 on the command line
// holding a transaction, a backup) is a passing state: the writer keeps the
// batch it could not write and tries it again until the lock goes, while
// new records wait in the queue (beyond its capacity they are dropped and
// counted). It says so once per lock, and once more when it has written
// again.
//
// A fault of the file (not a database, a directory it cannot write, a full
// disk, a schema of a newer program) is logged once and turns the log off:
// records are dropped while it is off, and the queries answer the fault as
// their error (the API makes that a 503). The service serves on, and every
// `retry_every` the writer opens the file anew; once that works (the disk
// has room again, the file was moved away) the log is on again and says so.
//
// history() and sessions() may be called from any thread. With a file each
// query reads through a read-only connection of its own (ReadConnections): WAL
// lets queries read beside each other and beside the writer, which never
// waits for them. In memory there is one connection, which a query holds
// for its few milliseconds.
//
// The destructor writes what is queued and joins the writer; the service
// must have stopped telling the log (its queue's worker joined) by then.
class ChargingLog : public ServiceObserver {
 public:
  struct Settings {
    std::string state_dir;  // empty: in memory only
    // Rows older than this many days are deleted, at start and daily; 0:
    // none are. The program sets it from -history-days, where its default
    // lives.
    int history_days = 0;
    // A bound on the file in pages of 4 KiB; 0: none. (Tests make a full
    // disk with it.)
    std::int64_t max_pages = 0;
    std::size_t queue_capacity = 4096;  // records waiting for the writer
    // How long one statement waits for another program's lock before the
    // writer counts the database busy (and tries again).
    std::chrono::milliseconds busy_wait = LogDatabase::kBusyWait;
    // While the log is off, how often the writer opens the file anew.
    std::chrono::steady_clock::duration retry_every = std::chrono::minutes(5);
    // Read-only connections open at once for queries.
    std::size_t max_readers = 4;
    // The time of a failed read, of the daily deletion and of "now" for a
    // session still open; empty: the system's clock. Called on the
    // service's worker, the writer and the query threads.
    std::function<std::chrono::system_clock::time_point()> clock;
  };
  static constexpr std::string_view kFileName = "charging-log.sqlite3";

  explicit ChargingLog(Settings settings);
  ~ChargingLog() override;
  ChargingLog(const ChargingLog&) = delete;
  ChargingLog& operator=(const ChargingLog&) = delete;

  void state_changed(const StateSnapshot& now) override;
  void pressed(const PressRecord& press) override;

  // The bodies of GET /history and GET /sessions; the fault's text while
  // the log is off.
  core::Result<std::string> history(const HistoryRange& range);
  core::Result<std::string> sessions(int limit);

  // Waits until every record queued before the call has been written (or
  // dropped because the log is off); false when that took longer than
  // `wait`.
  bool wait_written(std::chrono::nanoseconds wait);
  // Records dropped because the queue was full or the log is off.
  std::uint64_t dropped() const;
  // False while a fault keeps the log off.
  bool on() const;
  // The file, empty in memory.
  const std::string& path() const { return path_; }

 private:
  void put(LogRecord record);
  std::chrono::sys_seconds now() const;
  // Opens the file for writing (making the state directory if need be)
  // into db_ and writer_, and deletes the old rows.
  core::Status open_file();
  void write_loop(std::stop_token stop);
  // Turns the log off until a later open_file() works, logging `error`
  // (once, however often the opens fail).
  void turn_off(const core::Error& error);
  // Writes `batch`, or keeps it for another try while the database is
  // busy; the records written or dropped, and how many were dropped.
  struct Written {
    std::size_t handled = 0;
    std::size_t dropped = 0;
  };
  Written write_batch(std::vector<LogRecord>& batch, std::stop_token stop);
  core::Result<std::string> query(
      const std::function<core::Result<std::string>(LogDatabase&)>& ask);

  const Settings settings_;
  const std::string path_;

  // The writer's connection and state: opened in the constructor and again
  // after a fault, touched only by the writer thread (and, in memory, by
  // queries under memory_mu_).
  LogDatabase db_;
  std::optional<LogWriter> writer_;
  bool waiting_for_lock_ = false;  // the last write met another's lock
  bool pruned_at_open_ = false;    // false: the deletion at open met a lock

  // The queries' connections (with a file).
  ReadConnections readers_;
  // In memory the queries share db_ with the writer.
  std::mutex memory_mu_;

  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<LogRecord> queue_ GUARDED_BY(mu_);
  std::uint64_t queued_ GUARDED_BY(mu_) = 0;   // records ever accepted
  std::uint64_t handled_ GUARDED_BY(mu_) = 0;  // of these, written or dropped by the writer
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::optional<core::Error> fault_ GUARDED_BY(mu_);  // set: the log is off

  // Last: started when everything above exists, joined (by its destructor,
  // first of all) before any of it goes.
  std::jthread thread_;
};

}  // namespace ladewartd
