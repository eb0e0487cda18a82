#include "ladewartd/state/kept_state.h"

#include <utility>

#include "core/log.h"
#include "wallbox/commands.h"
#include "wallbox/texts.h"
#include "wallbox/words.h"

namespace ladewartd {
namespace {

bool is_button(std::string_view xpath, std::string_view name) {
  std::optional<wallbox::Command> command = wallbox::find_command(name);
  return command && command->xpath == xpath;
}

}  // namespace

KeptState::KeptState(Listener on_read) : on_read_(std::move(on_read)) {}

void KeptState::record(const core::Result<PageRead>& read, Clock::time_point now) {
  std::string error;
  std::optional<WallboxState> found;
  if (!read) {
    error = read.error().text();
  } else {
    std::optional<std::string_view> status = wallbox::classify_status(read->text);
    std::optional<std::string_view> mode = wallbox::classify_mode(read->text);
    if (status && mode) {
      found = WallboxState{std::string(*status), std::string(*mode), read->read_at, std::nullopt};
    } else {
      error = std::string(status ? wallbox::kModeError : wallbox::kStatusError);
    }
  }

  std::string previous_error;
  {
    core::MutexLock lock(mu_);
    previous_error = std::exchange(last_error_, error);
    if (found) {
      // Only a change of status says something new. The box's page lags a
      // press: the first reads after a stop still show it charging, and
      // taking that as "allowed" again would undo the stop (evcc would find
      // the charger out of sync and press stop again and again).
      const bool changed = !status_seen_ || *status_seen_ != found->status;
      status_seen_ = found->status;
      if (changed && found->status == wallbox::kCharging) {
        charging_allowed_ = true;
      } else if (changed && found->status == wallbox::kNotConnected) {
        charging_allowed_.reset();
      }
      found->charging_allowed = charging_allowed_;
      state_ = *found;
      kept_at_ = now;
      pressed_since_ = false;
    }
  }
  // Once per change, not once per read: a box that is down for a night
  // would otherwise write a line every refresh.
  if (!error.empty() && error != previous_error) {
    // The browser's runner has shown the page's part of the text escaped
    // and cut already, and the log keeps every line to one line; quoting it
    // again would only double its backslashes.
    core::log::error("wallbox read", "reading the wallbox failed: " + error);
  } else if (error.empty() && !previous_error.empty()) {
    core::log::info("reading the wallbox works again");
  }
  if (on_read_) on_read_(found);
}

void KeptState::pressed(std::string_view xpath, bool went_through) {
  core::MutexLock lock(mu_);
  pressed_since_ = true;
  if (!went_through) return;
  if (is_button(xpath, "start")) {
    charging_allowed_ = true;
  } else if (is_button(xpath, "stop")) {
    charging_allowed_ = false;
  }
}

std::optional<KeptState::Fresh> KeptState::fresh(std::chrono::seconds max_age,
                                                 Clock::time_point now) const {
  core::MutexLock lock(mu_);
  if (!state_ || pressed_since_) return std::nullopt;
  const auto age = now - kept_at_;
  if (age > max_age) return std::nullopt;
  Fresh kept{*state_, std::chrono::duration_cast<std::chrono::seconds>(age)};
  kept.state.charging_allowed = charging_allowed_;
  return kept;
}

std::optional<bool> KeptState::charging_allowed() const {
  core::MutexLock lock(mu_);
  return charging_allowed_;
}

std::string KeptState::last_error() const {
  core::MutexLock lock(mu_);
  return last_error_;
}

StateSnapshot KeptState::snapshot() const {
  core::MutexLock lock(mu_);
  StateSnapshot snapshot;
  if (state_) {
    snapshot.status = state_->status;
    snapshot.modus = state_->modus;
    snapshot.read_at = state_->read_at;
  }
  snapshot.charging_allowed = charging_allowed_;
  snapshot.last_error = last_error_;
  return snapshot;
}

std::optional<double> KeptState::age_seconds(Clock::time_point now) const {
  core::MutexLock lock(mu_);
  if (!state_) return std::nullopt;
  return std::chrono::duration<double>(now - kept_at_).count();
}

}  // namespace ladewartd
