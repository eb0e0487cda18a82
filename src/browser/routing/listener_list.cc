#include "browser/routing/listener_list.h"

#include <utility>

namespace browser::routing {

void ListenerList::add(const core::Scope& scope, Listener listener) {
  core::MutexLock lock(mu_);
  entries_.push_back(Entry{scope, std::move(listener)});
}

void ListenerList::dispatch(const Inbound& item) {
  core::MutexLock lock(mu_);
  // One pass that calls the live listeners and compacts the list over the
  // ended ones. A listener that ends its own scope (a reply listener does)
  // stays until the next dispatch, which drops it without a call.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].scope.ended()) continue;
    entries_[i].listener(item);
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

}  // namespace browser::routing
