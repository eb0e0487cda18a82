#include "wallbox/process_end.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "browser/session/session.h"
#include "core/log.h"
#include "core/mutex.h"

namespace wallbox {
namespace {

// Set on the thread that is ending the process. A throw inside the fatal
// path comes back here through std::terminate on that same thread, which
// would wait for ever on the mutex it holds itself.
thread_local bool ending_here = false;

// Taken for good by whoever ends the process early. It guards no data and
// is never let go, so it stays a plain std::mutex, outside the analysis
// (which would report a lock held at the end of a function).
std::mutex& ending() {
  static std::mutex mu;
  return mu;
}

// The root of the process's scopes while a ProcessEnds lives. The fatal
// path ends it so that nothing new starts while the browsers go.
core::Mutex root_mu;
std::optional<core::Scope> process_root GUARDED_BY(root_mu);

// The text of the exception being handled, for the fatal line.
std::string current_exception_text() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "internal error: terminate called without an exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error: unknown exception";
  }
}

[[noreturn]] void on_terminate() { end_fatally(current_exception_text()); }

}  // namespace

ProcessEnds::ProcessEnds(core::Scope root)
    : root_(std::move(root)),
      watch_({SIGINT, SIGTERM, SIGHUP}, [this](int signal) { on_signal(signal); }) {
  {
    core::MutexLock lock(root_mu);
    process_root = root_;
  }
  end_fatally_on_terminate();
}

void end_fatally_on_terminate() { std::set_terminate(on_terminate); }

ProcessEnds::~ProcessEnds() {
  core::MutexLock lock(root_mu);
  process_root.reset();
}

void ProcessEnds::on_signal(int signal) {
  int none = 0;
  if (!signal_.compare_exchange_strong(none, signal)) {
    // The caller insists: no more waiting for the clean-up.
    core::die_by_signal(signal);
  }
  // The run notices in its next wait, closes its scopes and comes back to
  // main, which dies by the signal.
  root_.end();
}

void ProcessEnds::die_if_interrupted() const {
  int signal = signal_.load();
  if (signal == 0) return;
  // From here on only this thread ends the process.
  ending().lock();
  core::die_by_signal(signal);
}

void end_fatally(std::string_view text) {
  // Re-entered from its own clean-up: nothing more can be done safely.
  if (ending_here) std::_Exit(1);
  ending_here = true;
  ending().lock();
  {
    core::MutexLock lock(root_mu);
    if (process_root) process_root->end();
  }
  browser::session::end_all_page_scopes(kCleanupBound);
  core::log::fatal_line(text);
  std::_Exit(1);
}

}  // namespace wallbox
