#include "core/scope.h"

#include <functional>
#include <thread>

namespace core {
namespace internal {

struct ScopeState {
  ~ScopeState() {
    // Nobody can reach this scope any more; end it so that the deadline timer
    // (if any) wakes up and can be joined.
    end_with(Error::canceled());
    if (deadline_timer.joinable()) deadline_timer.join();
  }

  void end_with(Error why) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = std::move(why);
    }
    // The reason is set before the stop is requested, so anyone woken by the
    // stop reads it.
    source.request_stop();
  }

  std::stop_source source;
  std::mutex mu;
  std::optional<Error> reason;  // guarded by mu; set once

  std::shared_ptr<ScopeState> parent;
  std::optional<std::type_index> value_type;
  std::shared_ptr<void> value;

  // Declared after everything it touches: destroyed (deregistered) first.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::jthread deadline_timer;
};

}  // namespace internal

using internal::ScopeState;

Scope Scope::background() {
  static const Scope root(std::make_shared<ScopeState>());
  return root;
}

Scope Scope::child() const { return make_child(std::nullopt, std::nullopt, nullptr); }

Scope Scope::child_with_deadline(std::chrono::steady_clock::time_point deadline) const {
  return make_child(deadline, std::nullopt, nullptr);
}

Scope Scope::make_child(std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::optional<std::type_index> type, std::shared_ptr<void> value) const {
  auto state = std::make_shared<ScopeState>();
  state->parent = state_;
  state->value_type = type;
  state->value = std::move(value);
  ScopeState* raw = state.get();
  ScopeState* parent = state_.get();
  // Runs at once if the parent has already ended.
  state->parent_link.emplace(parent->source.get_token(), std::function<void()>([raw, parent] {
                               std::optional<Error> why;
                               {
                                 std::lock_guard lock(parent->mu);
                                 why = parent->reason;
                               }
                               raw->end_with(why ? *why : Error::canceled());
                             }));
  if (deadline) {
    std::stop_token scope_token = raw->source.get_token();
    raw->deadline_timer = std::jthread([raw, scope_token, when = *deadline] {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_until(lock, scope_token, when, [] { return false; }) &&
          !scope_token.stop_requested()) {
        raw->end_with(Error::deadline_exceeded());
      }
    });
  }
  return Scope(std::move(state));
}

void Scope::end() const { state_->end_with(Error::canceled()); }

bool Scope::ended() const { return state_->source.stop_requested(); }

Error Scope::reason() const {
  std::lock_guard lock(state_->mu);
  return state_->reason ? *state_->reason : Error::canceled();
}

std::stop_token Scope::token() const { return state_->source.get_token(); }

void Scope::wait_ended() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token(), [] { return false; });
}

std::shared_ptr<void> Scope::find_value(std::type_index type) const {
  for (const ScopeState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_type == type) return s->value;
  }
  return nullptr;
}

}  // namespace core
