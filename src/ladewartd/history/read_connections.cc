/*
 * Lends out kept connections, or opens new ones, and counts those out so that take() can block at
 * the bound. A lease carries the generation it was taken in, and give_back() keeps its connection
 * only if renew() has not raised that number since.
 */
#include "ladewartd/history/read_connections.h"

#include <utility>

namespace ladewartd {

ReadConnections::Lease::Lease(Lease&& other) noexcept
    : readers_(std::exchange(other.readers_, nullptr)),
      db_(std::move(other.db_)),
      generation_(other.generation_) {}

ReadConnections::Lease::~Lease() {
  // A moved-from lease has no readers_ and gives nothing back, so a place is not returned twice.
  if (readers_ != nullptr) readers_->give_back(std::move(db_), generation_);
}

ReadConnections::ReadConnections(std::string path, std::size_t max_open,
                                 std::chrono::milliseconds busy_wait)
    : path_(std::move(path)), max_open_(max_open), busy_wait_(busy_wait) {}

core::Result<ReadConnections::Lease> ReadConnections::take() {
  std::uint64_t generation = 0;
  LogDatabase db;
  {
    core::MutexLock lock(mu_);
    cv_.wait(lock.unique(), [this] {
      mu_.assert_held();
      return out_ < max_open_;
    });
    // The place is claimed before the lock goes, so slow opens cannot exceed the bound.
    ++out_;
    // Noted before the open: if renew() runs meanwhile, this connection counts as old and is
    // closed on return.
    generation = generation_;
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (db.handle() == nullptr) {
    // Opened outside the lock: a file on a slow card does not hold up the
    // queries that have a connection already.
    core::Result<LogDatabase> opened =
        LogDatabase::open(path_, LogDatabase::Access::kRead, 0, busy_wait_);
    if (!opened) {
      // Returns only the place, without a connection to keep.
      give_back(LogDatabase(), generation);
      return core::fail(opened.error());
    }
    db = std::move(*opened);
  }
  return Lease(this, std::move(db), generation);
}

void ReadConnections::renew() {
  std::vector<LogDatabase> old;
  {
    core::MutexLock lock(mu_);
    ++generation_;
    // The idle connections close when `old` is destroyed, after the lock is released.
    old.swap(idle_);
  }
}

void ReadConnections::give_back(LogDatabase db, std::uint64_t generation) {
  LogDatabase closed;  // closed after the lock is let go
  {
    core::MutexLock lock(mu_);
    --out_;
    if (db.handle() != nullptr && generation == generation_) {
      idle_.push_back(std::move(db));
    } else {
      closed = std::move(db);
    }
  }
  cv_.notify_one();
}

}  // namespace ladewartd
