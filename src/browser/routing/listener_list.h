#pragma once

#include <vector>

#include "browser/routing/listener.h"
#include "core/mutex.h"
#include "core/scope.h"

namespace browser::routing {

// The listeners of one session, each bound to a scope, in registration
// order. Reply listeners of waiting commands and every other listener share
// the one list, so a reply is seen by all of them in the order they came.
//
// Thread-safe: add() from any thread; dispatch() from the one task that
// delivers the session's inbound items (so listeners of one list never run
// concurrently). Both hold the list's lock, which is also held while the
// listeners run: a listener must not add a listener to the same list.
class ListenerList {
 public:
  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // Appends the listener. One added with a scope that has already ended is
  // never called.
  void add(const core::Scope& scope, Listener listener);

  // Calls every listener with `item`, in registration order. A listener
  // whose scope has ended is removed instead of called; so removal happens
  // at the first dispatch after its scope's end.
  void dispatch(const Inbound& item);

 private:
  struct Entry {
    core::Scope scope;
    Listener listener;
  };

  core::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace browser::routing
