#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/history/log_database.h"

namespace ladewartd {

// Read-only connections to the charging log's file, one for each query
// running, so queries run beside each other and beside the writer: in WAL a
// reader sees the last commit without waiting for the writer, and the
// writer never waits for it. At most `max_open` are out at once (each holds
// a page cache of its own); a query beyond that waits for one to come back.
// Connections are kept for the next query.
//
// Thread-safe. Every Lease must have been given back (destroyed) before
// the ReadConnections goes.
class ReadConnections {
 public:
  // A connection taken for one query; given back on destruction.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    LogDatabase& db() { return db_; }

   private:
    friend class ReadConnections;
    Lease(ReadConnections* readers, LogDatabase db, std::uint64_t generation)
        : readers_(readers), db_(std::move(db)), generation_(generation) {}
    ReadConnections* readers_;  // null once moved from
    LogDatabase db_;
    std::uint64_t generation_;
  };

  ReadConnections(std::string path, std::size_t max_open,
             std::chrono::milliseconds busy_wait = LogDatabase::kBusyWait);
  ReadConnections(const ReadConnections&) = delete;
  ReadConnections& operator=(const ReadConnections&) = delete;

  // A connection, opened now if none is kept; waits while `max_open` are
  // out. The error is the open's (the file is gone, not a database, ...).
  core::Result<Lease> take();
  // Connections opened before are not used again: the file may have been
  // made anew (the log came back after a fault) and they would read the
  // old one.
  void renew();

 private:
  void give_back(LogDatabase db, std::uint64_t generation);

  const std::string path_;
  const std::size_t max_open_;
  const std::chrono::milliseconds busy_wait_;

  core::Mutex mu_;
  std::condition_variable cv_;
  std::vector<LogDatabase> idle_ GUARDED_BY(mu_);
  std::size_t out_ GUARDED_BY(mu_) = 0;  // leases not yet given back
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace ladewartd
