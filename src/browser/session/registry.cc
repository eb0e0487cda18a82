#include "browser/session/registry.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "browser/session/session.h"

namespace browser::session {
namespace internal {
namespace {

struct Entry {
  const void* key;
  core::Scope page_scope;
  std::shared_ptr<core::Signal> browser_gone;
};

// Function-local statics: safe to use from the first page scope on, also
// when that is opened during static initialisation of a test.
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Entry>& registry() {  // guarded by registry_mutex()
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

void enter_page_scope(const void* key, core::Scope page_scope,
                      std::shared_ptr<core::Signal> browser_gone) {
  std::lock_guard lock(registry_mutex());
  for (const Entry& e : registry()) {
    if (e.key == key) return;
  }
  registry().push_back(Entry{key, std::move(page_scope), std::move(browser_gone)});
}

void leave_page_scope(const void* key) {
  std::lock_guard lock(registry_mutex());
  std::erase_if(registry(), [key](const Entry& e) { return e.key == key; });
}

}  // namespace internal

void end_all_page_scopes(std::chrono::milliseconds bound) {
  // Work on a copy: ending a scope runs stop callbacks, and waiting must not
  // block cancel() of another thread, which leaves the registry.
  std::vector<internal::Entry> open;
  {
    std::lock_guard lock(internal::registry_mutex());
    open = internal::registry();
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
