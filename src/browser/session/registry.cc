#include "browser/session/registry.h"

#include <chrono>
#include <utility>
#include <vector>

#include "browser/session/session.h"
#include "core/mutex.h"

namespace browser::session {
namespace internal {
namespace {

struct Entry {
  const void* key;
  core::Scope page_scope;
  std::shared_ptr<core::Signal> browser_gone;
};

struct Registry {
  core::Mutex mu;
  std::vector<Entry> entries GUARDED_BY(mu);
};

// A function-local static: safe to use from the first page scope on, also
// when that is opened during static initialisation of a test.
Registry& registry() {
  static Registry open;
  return open;
}

}  // namespace

void enter_page_scope(const void* key, core::Scope page_scope,
                      std::shared_ptr<core::Signal> browser_gone) {
  Registry& r = registry();
  core::MutexLock lock(r.mu);
  for (const Entry& e : r.entries) {
    if (e.key == key) return;
  }
  r.entries.push_back(Entry{key, std::move(page_scope), std::move(browser_gone)});
}

void leave_page_scope(const void* key) {
  Registry& r = registry();
  core::MutexLock lock(r.mu);
  std::erase_if(r.entries, [key](const Entry& e) { return e.key == key; });
}

}  // namespace internal

void end_all_page_scopes(std::chrono::milliseconds bound) {
  // Work on a copy: ending a scope runs stop callbacks, and waiting must not
  // block cancel() of another thread, which leaves the registry.
  std::vector<internal::Entry> open;
  {
    internal::Registry& r = internal::registry();
    core::MutexLock lock(r.mu);
    open = r.entries;
  }
  // Every scope first, so that the browsers die in parallel; then the waits,
  // all against one deadline.
  for (const internal::Entry& e : open) e.page_scope.end();
  const core::Scope limit =
      core::Scope::background().child_with_deadline(std::chrono::steady_clock::now() + bound);
  for (const internal::Entry& e : open) {
    // Past the bound the process ends anyway; what is left is left.
    if (!e.browser_gone->wait(limit)) return;
  }
}

}  // namespace browser::session
