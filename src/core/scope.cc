#include "core/scope.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "core/mutex.h"

namespace core {
namespace internal {

using Clock = std::chrono::steady_clock;

// Where a deadline sits in the timer: its time, and a number that makes
// entries of the same time distinct.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

struct ScopeState {
  ~ScopeState();

  void end_with(Error why) {
    {
      MutexLock lock(mu);
      if (reason) return;
      reason = std::move(why);
    }
    // The reason is set before the stop is requested, so anyone woken by the
    // stop reads it.
    source.request_stop();
  }

  // The timer's call when the deadline of `self` (this state) has come;
  // `forced` when it is the second call of a held deadline (see
  // Scope::hold_deadline).
  void deadline_reached(const std::shared_ptr<ScopeState>& self, bool forced);

  std::stop_source source;
  Mutex mu;
  std::optional<Error> reason GUARDED_BY(mu);  // set once

  // Set once before the scope is shared; empty for a scope without deadline.
  std::optional<Error> deadline_reason;
  int holds GUARDED_BY(mu) = 0;                 // live DeadlineHolds on this scope
  bool deadline_passed GUARDED_BY(mu) = false;  // passed while held
  // The scope's entries in the timer, for removal when the scope goes. Set
  // before the scope is shared, or by the timer thread under mu while it
  // holds a reference; read only by the destructor.
  std::optional<TimerKey> timer_key;
  std::optional<TimerKey> forced_key;

  std::shared_ptr<ScopeState> parent;
  std::optional<std::type_index> value_type;
  std::shared_ptr<void> value;

  // Declared last: destroyed (deregistered from the parent) first.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

namespace {

// The one thread that ends scopes at their deadlines. It holds the scopes
// weakly: a scope that nobody can reach any more is not kept alive for its
// deadline, and its destructor takes its entries out.
//
// The object and its thread are never destroyed: scopes with deadlines may be
// released during static destruction (and by threads that outlive main), and
// the thread only ever sleeps on its condition variable, so letting the
// process end around it is harmless.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey add(Clock::time_point when, std::weak_ptr<ScopeState> scope, bool forced) {
    TimerKey key;
    {
      MutexLock lock(mu_);
      key = {when, ++last_number_};
      entries_.emplace(key, Entry{std::move(scope), forced});
    }
    cv_.notify_one();
    return key;
  }

  void remove(const TimerKey& key) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    std::weak_ptr<ScopeState> scope;
    bool forced;
  };

  DeadlineTimer() { std::thread([this] { serve(); }).detach(); }

  void serve() {
    MutexLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock.unique());
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed (its node freed) while this waits.
      const Clock::time_point due_at = first->first.first;
      if (Clock::now() < due_at) {
        cv_.wait_until(lock.unique(), due_at);
        continue;
      }
      Entry due = std::move(first->second);
      entries_.erase(first);
      // Ending a scope runs its stop callbacks, and dropping the last
      // reference runs its destructor, which calls remove(): both without
      // the lock.
      lock.unlock();
      if (std::shared_ptr<ScopeState> scope = due.scope.lock()) {
        scope->deadline_reached(scope, due.forced);
      }
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t last_number_ GUARDED_BY(mu_) = 0;
};

}  // namespace

ScopeState::~ScopeState() {
  // Nobody can reach this scope any more: end it, so that whatever is bound
  // to its token (a browser's kill, a waiting task) is not left waiting.
  end_with(Error::canceled());
  if (timer_key) DeadlineTimer::instance().remove(*timer_key);
  if (forced_key) DeadlineTimer::instance().remove(*forced_key);
}

void ScopeState::deadline_reached(const std::shared_ptr<ScopeState>& self, bool forced) {
  {
    MutexLock lock(mu);
    if (reason) return;
    if (holds > 0 && !forced) {
      deadline_passed = true;
      // Whoever holds it gets a bounded moment, not an unbounded one.
      // Scheduled while this thread holds a reference, so the destructor
      // cannot run before the key is stored.
      forced_key = DeadlineTimer::instance().add(Clock::now() + Scope::kMaxDeadlineHold, self, true);
      return;
    }
  }
  end_with(*deadline_reason);
}

}  // namespace internal

using internal::ScopeState;

Scope Scope::background() {
  static const Scope root(std::make_shared<ScopeState>());
  return root;
}

Scope Scope::child() const { return make_child(std::nullopt, std::nullopt, std::nullopt, nullptr); }

Scope Scope::child_with_deadline(std::chrono::steady_clock::time_point deadline,
                                 Error reason) const {
  return make_child(deadline, std::move(reason), std::nullopt, nullptr);
}

Scope Scope::make_child(std::optional<std::chrono::steady_clock::time_point> deadline,
                        std::optional<Error> deadline_reason, std::optional<std::type_index> type,
                        std::shared_ptr<void> value) const {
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
                                 MutexLock lock(parent->mu);
                                 why = parent->reason;
                               }
                               raw->end_with(why ? *why : Error::canceled());
                             }));
  if (deadline) {
    state->deadline_reason = std::move(deadline_reason);
    if (!state->source.stop_requested()) {
      state->timer_key = internal::DeadlineTimer::instance().add(*deadline, state, false);
    }
  }
  return Scope(std::move(state));
}

void Scope::end() const { state_->end_with(Error::canceled()); }

bool Scope::ended() const { return state_->source.stop_requested(); }

Error Scope::reason() const {
  MutexLock lock(state_->mu);
  return state_->reason ? *state_->reason : Error::canceled();
}

std::stop_token Scope::token() const { return state_->source.get_token(); }

void Scope::wait_ended() const {
  Mutex m;
  std::condition_variable_any cv;
  MutexLock lock(m);
  cv.wait(lock.unique(), token(), [] { return false; });
}

std::shared_ptr<void> Scope::find_value(std::type_index type) const {
  for (const ScopeState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_type == type) return s->value;
  }
  return nullptr;
}

DeadlineHold Scope::hold_deadline() const {
  DeadlineHold hold;
  for (std::shared_ptr<ScopeState> s = state_; s != nullptr; s = s->parent) {
    if (!s->deadline_reason) continue;
    MutexLock lock(s->mu);
    ++s->holds;
    hold.held_.push_back(s);
  }
  return hold;
}

DeadlineHold& DeadlineHold::operator=(DeadlineHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

void DeadlineHold::release() {
  for (const std::shared_ptr<ScopeState>& s : held_) {
    bool end_now = false;
    {
      MutexLock lock(s->mu);
      --s->holds;
      end_now = s->holds == 0 && s->deadline_passed && !s->reason;
    }
    if (end_now) s->end_with(*s->deadline_reason);
  }
  held_.clear();
}

}  // namespace core
