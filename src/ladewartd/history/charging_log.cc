#include "ladewartd/history/charging_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/log.h"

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

}  // namespace

ChargingLog::ChargingLog(Settings settings)
    : settings_(std::move(settings)), path_(file_path(settings_.state_dir)) {
  if (path_.empty()) {
    core::log::info("no state directory: the charging log lasts only while the service runs");
  } else if (::mkdir(settings_.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // systemd makes the directory (StateDirectory=); by hand it may be new.
    // A path that is there but no directory fails at the open below.
    turn_off(core::Error("charging log " + path_ + ": cannot make " + settings_.state_dir + ": " +
                         std::strerror(errno)));
  }
  if (!fault_) {
    core::Result<LogDatabase> db =
        LogDatabase::open(path_, LogDatabase::Access::kWrite, settings_.max_pages);
    core::Result<LogWriter> writer = db ? LogWriter::start(*db) : core::fail(db.error());
    if (writer) {
      db_ = std::move(*db);
      writer_ = std::move(*writer);
      if (core::Status pruned = writer_->prune(db_, now() - std::chrono::days(settings_.history_days));
          !pruned) {
        turn_off(pruned.error());
      }
    } else {
      turn_off(writer.error());
    }
  }
  if (!fault_) {
    if (path_.empty()) {
      shared_connection_ = true;
    } else if (core::Result<LogDatabase> reader =
                   LogDatabase::open(path_, LogDatabase::Access::kRead);
               reader) {
      reader_ = std::move(*reader);
    } else {
      turn_off(reader.error());
    }
  }
  thread_ = std::jthread([this](std::stop_token stop) { write_loop(stop); });
}

ChargingLog::~ChargingLog() = default;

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
    std::lock_guard lock(mu_);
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
  auto next_prune = std::chrono::steady_clock::now() + kPruneEvery;
  std::vector<LogRecord> batch;
  std::unique_lock lock(mu_);
  while (true) {
    // On stop, what is queued is still written: the service's last changes
    // are in the file when it exits.
    cv_.wait_until(lock, stop, next_prune, [this] { return !queue_.empty(); });
    if (queue_.empty() && stop.stop_requested()) return;
    batch.clear();
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool off = fault_.has_value();
    lock.unlock();

    core::Status written;
    if (!off && !batch.empty()) {
      // In memory the queries share this connection.
      std::unique_lock read_lock(read_mu_, std::defer_lock);
      if (shared_connection_) read_lock.lock();
      written = writer_->write(db_, batch);
    }
    if (!off && std::chrono::steady_clock::now() >= next_prune) {
      next_prune = std::chrono::steady_clock::now() + kPruneEvery;
      std::unique_lock read_lock(read_mu_, std::defer_lock);
      if (shared_connection_) read_lock.lock();
      if (written) written = writer_->prune(db_, now() - std::chrono::days(settings_.history_days));
    }
    if (!written) turn_off(written.error());

    lock.lock();
    handled_ += batch.size();
    if (off || !written) dropped_ += batch.size();
    cv_.notify_all();
  }
}

void ChargingLog::turn_off(const core::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (fault_) return;
    fault_ = error;
  }
  core::log::error(error.text() + "; the charging log is off");
}

core::Result<std::string> ChargingLog::query(
    const std::function<core::Result<std::string>(LogDatabase&)>& ask) {
  {
    std::lock_guard lock(mu_);
    if (fault_) return core::fail(*fault_);
  }
  std::lock_guard lock(read_mu_);
  LogDatabase& db = shared_connection_ ? db_ : reader_;
  // The whole query in one read transaction: its parts see one state of
  // the file, however the writer goes on meanwhile.
  if (core::Status begun = db.exec("BEGIN"); !begun) return core::fail(begun.error());
  core::Result<std::string> answer = ask(db);
  (void)db.exec("COMMIT");
  return answer;
}

core::Result<std::string> ChargingLog::history(const HistoryRange& range) {
  return query([&range](LogDatabase& db) { return history_json(db, range); });
}

core::Result<std::string> ChargingLog::sessions(int limit) {
  const sys_seconds until = now();
  return query([limit, until](LogDatabase& db) { return sessions_json(db, limit, until); });
}

bool ChargingLog::wait_written(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  return cv_.wait_for(lock, wait, [&] { return handled_ >= target; });
}

bool ChargingLog::on() const {
  std::lock_guard lock(mu_);
  return !fault_;
}

std::uint64_t ChargingLog::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace ladewartd
