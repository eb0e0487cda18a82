#include "ladewartd/history/charging_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/log.h"
#include "ladewartd/history/log_queries.h"

namespace ladewartd {
namespace {

using std::chrono::sys_seconds;

std::string file_path(const std::string& state_dir) {
  if (state_dir.empty()) return "";
  return state_dir + "/" + std::string(ChargingLog::kFileName);
}

// How often old rows are deleted while the service runs.
constexpr std::chrono::hours kPruneEvery{24};
// At most this many records go into one transaction: the queue may hold
// thousands after a stall of the disk, and one huge transaction would hold
// the WAL's growth and the memory of all of them at once.
constexpr std::size_t kMaxBatch = 512;
// When the daily deletion met another program's lock, it is tried again
// after this.
constexpr std::chrono::minutes kPruneRetry{1};

}  // namespace

ChargingLog::ChargingLog(Settings settings)
    : settings_(std::move(settings)),
      path_(file_path(settings_.state_dir)),
      readers_(path_, settings_.max_readers, settings_.busy_wait) {
  if (path_.empty()) {
    core::log::info("no state directory: the charging log lasts only while the service runs");
  }
  if (core::Status opened = open_file(); !opened) turn_off(opened.error());
  thread_ = std::jthread([this](std::stop_token stop) { write_loop(stop); });
}

ChargingLog::~ChargingLog() = default;

core::Status ChargingLog::open_file() {
  if (!path_.empty() && ::mkdir(settings_.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // systemd makes the directory (StateDirectory=); by hand it may be new.
    // A path that is there but no directory fails at the open below.
    return core::fail("charging log " + path_ + ": cannot make " + settings_.state_dir + ": " +
                      std::strerror(errno));
  }
  core::Result<LogDatabase> db = LogDatabase::open(path_, LogDatabase::Access::kWrite,
                                                   settings_.max_pages, settings_.busy_wait);
  if (!db) return core::fail(db.error());
  core::Result<LogWriter> writer = LogWriter::start(*db);
  if (!writer) return core::fail(writer.error());
  // Old rows go at every open; a lock held elsewhere only puts that off.
  core::Status pruned;
  if (settings_.history_days > 0) {
    pruned = writer->prune(*db, now() - std::chrono::days(settings_.history_days));
  }
  if (!pruned && !db->busy()) return core::fail(pruned.error());
  pruned_at_open_ = pruned.has_value();
  db_ = std::move(*db);
  writer_ = std::move(*writer);
  readers_.renew();
  return {};
}

void ChargingLog::state_changed(const StateSnapshot& now) {
  LoggedState state;
  // The words' time is that of the read that found them; a failed read has
  // none, and it ended just now.
  state.at = now.last_error.empty() && now.read_at
                 ? std::chrono::floor<std::chrono::seconds>(*now.read_at)
                 : this->now();
  state.status = now.status;
  state.modus = now.modus;
  state.error = now.last_error;
  put(std::move(state));
}

void ChargingLog::pressed(const PressRecord& press) {
  put(LoggedPress{std::chrono::floor<std::chrono::seconds>(press.at), press.button,
                  std::string(route_name(press.route)), press.went_through, press.error});
}

sys_seconds ChargingLog::now() const {
  return std::chrono::floor<std::chrono::seconds>(settings_.clock ? settings_.clock()
                                                                  : std::chrono::system_clock::now());
}

void ChargingLog::put(LogRecord record) {
  {
    core::MutexLock lock(mu_);
    if (fault_ || queue_.size() >= settings_.queue_capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
    ++queued_;
  }
  cv_.notify_all();
}

void ChargingLog::write_loop(std::stop_token stop) {
  const auto clock = [] { return std::chrono::steady_clock::now(); };
  auto next_prune = clock() + (pruned_at_open_ ? kPruneEvery : kPruneRetry);
  auto next_open = clock() + settings_.retry_every;  // while off
  std::vector<LogRecord> batch;                      // taken from the queue, not yet written
  core::MutexLock lock(mu_);
  while (true) {
    if (batch.empty()) {
      // On stop, what is queued is still written: the service's last
      // changes are in the file when it exits.
      cv_.wait_until(lock.unique(), stop, fault_ ? next_open : next_prune, [this] {
        mu_.assert_held();
        return !queue_.empty();
      });
      if (queue_.empty() && stop.stop_requested()) return;
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const bool was_off = fault_.has_value();
    lock.unlock();

    if (was_off && clock() >= next_open && !stop.stop_requested()) {
      next_open = clock() + settings_.retry_every;
      // In memory there is nothing to open anew: what was in it is gone.
      if (!path_.empty() && open_file()) {
        {
          core::MutexLock relock(mu_);
          fault_.reset();
        }
        core::log::info("charging log " + path_ + ": the charging log is on again");
        next_prune = clock() + (pruned_at_open_ ? kPruneEvery : kPruneRetry);
      }
    }
    Written done;
    if (on()) {
      done = write_batch(batch, stop);
      if (!batch.empty() && !stop.stop_requested()) {
        // Busy: SQLite has waited busy_wait for the lock already; a pause
        // as long again before the next try keeps the writer from spinning
        // on a lock that fails at once.
        lock.lock();
        cv_.wait_until(lock.unique(), stop, clock() + settings_.busy_wait, [] { return false; });
        lock.unlock();
      }
    }
    if (on() && batch.empty() && clock() >= next_prune && settings_.history_days > 0) {
      std::unique_lock memory_lock(memory_mu_, std::defer_lock);
      if (path_.empty()) memory_lock.lock();
      core::Status pruned = writer_->prune(db_, now() - std::chrono::days(settings_.history_days));
      // A lock held elsewhere only puts the deletion off a while.
      next_prune = clock() + (pruned || !db_.busy() ? kPruneEvery : kPruneRetry);
      if (!pruned && !db_.busy()) turn_off(pruned.error());
    }
    if (!on()) {
      if (!was_off) next_open = clock() + settings_.retry_every;
      done.handled += batch.size();
      done.dropped += batch.size();
      batch.clear();
    }

    lock.lock();
    if (done.dropped > 0 && stop.stop_requested()) {
      // Ending with the file locked or off: what is still queued cannot
      // be written either, and the service should not wait for it.
      done.handled += queue_.size();
      done.dropped += queue_.size();
      queue_.clear();
    }
    handled_ += done.handled;
    dropped_ += done.dropped;
    cv_.notify_all();
  }
}

ChargingLog::Written ChargingLog::write_batch(std::vector<LogRecord>& batch, std::stop_token stop) {
  if (batch.empty()) return {};
  core::Status written;
  {
    // In memory the queries share this connection.
    std::unique_lock memory_lock(memory_mu_, std::defer_lock);
    if (path_.empty()) memory_lock.lock();
    written = writer_->write(db_, batch);
  }
  const std::size_t n = batch.size();
  if (written) {
    if (waiting_for_lock_) {
      core::log::info("charging log " + path_ + ": written again after the lock");
      waiting_for_lock_ = false;
    }
    batch.clear();
    return {n, 0};
  }
  if (!db_.busy()) {
    turn_off(written.error());
    batch.clear();
    return {n, n};
  }
  if (stop.stop_requested()) {
    // The service is ending and cannot wait for another program's lock.
    core::log::error(written.error().text() + "; " + std::to_string(n) +
                     " records of the charging log are lost at the end");
    batch.clear();
    return {n, n};
  }
  if (!waiting_for_lock_) {
    core::log::error(written.error().text() + "; the charging log tries again");
    waiting_for_lock_ = true;
  }
  return {};
}

void ChargingLog::turn_off(const core::Error& error) {
  {
    core::MutexLock lock(mu_);
    if (fault_) return;
    fault_ = error;
  }
  waiting_for_lock_ = false;
  core::log::error(error.text() + "; the charging log is off");
}

core::Result<std::string> ChargingLog::query(
    const std::function<core::Result<std::string>(LogDatabase&)>& ask) {
  {
    core::MutexLock lock(mu_);
    if (fault_) return core::fail(*fault_);
  }
  // The whole query in one read transaction: its parts see one state of
  // the file, however the writer goes on meanwhile.
  auto run = [&ask](LogDatabase& db) -> core::Result<std::string> {
    if (core::Status begun = db.exec("BEGIN"); !begun) return core::fail(begun.error());
    core::Result<std::string> answer = ask(db);
    (void)db.exec("COMMIT");
    return answer;
  };
  if (path_.empty()) {
    std::lock_guard lock(memory_mu_);
    return run(db_);
  }
  core::Result<ReadConnections::Lease> reader = readers_.take();
  if (!reader) return core::fail(reader.error());
  return run(reader->db());
}

core::Result<std::string> ChargingLog::history(const HistoryRange& range) {
  return query([&range](LogDatabase& db) { return history_json(db, range); });
}

core::Result<std::string> ChargingLog::sessions(int limit) {
  const sys_seconds until = now();
  return query([limit, until](LogDatabase& db) { return sessions_json(db, limit, until); });
}

bool ChargingLog::wait_written(std::chrono::nanoseconds wait) {
  core::MutexLock lock(mu_);
  const std::uint64_t target = queued_;
  return cv_.wait_for(lock.unique(), wait, [&] {
    mu_.assert_held();
    return handled_ >= target;
  });
}

bool ChargingLog::on() const {
  core::MutexLock lock(mu_);
  return !fault_;
}

std::uint64_t ChargingLog::dropped() const {
  core::MutexLock lock(mu_);
  return dropped_;
}

}  // namespace ladewartd
