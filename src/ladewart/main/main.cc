// The Ladewart program: remote control of an Enpal wallbox from the shell.

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/scope.h"
#include "core/trace.h"
#include "ladewart/frontend.h"
#include "wallbox/environment.h"
#include "wallbox/jobs.h"
#include "wallbox/process_end.h"

int main(int argc, char** argv) {
  // One bound for the whole run, all retries of a read included: callers
  // such as a home-automation rule give up after a fixed time, and the run
  // must be over by then.
  const std::chrono::nanoseconds bound = wallbox::job_timeout();
  // The process's scope comes first, and with it the signal handling, which
  // must block the signals before any other thread (the deadline timer's
  // among them) exists. Signals and the fatal path end it; the bound ends
  // the scope below it, whose end reaches every browser scope all the same.
  const core::Scope process = core::Scope::background().child();
  wallbox::ProcessEnds ends(process);
  const core::Scope root = process.child_with_deadline(std::chrono::steady_clock::now() + bound,
                                                       wallbox::timed_out(bound));
  try {
    ladewart::FrontendState state;
    state.args.assign(argv, argv + argc);
    state.root = root;
    state.interrupted = [&ends] { return ends.interrupted(); };
    std::optional<int> exit_now = ladewart::run_main(state, wallbox::browser_jobs(),
                                                     wallbox::make_browser_environment());
    ends.die_if_interrupted();
    core::trace::exit_line();
    return exit_now.value_or(0);
  } catch (const std::exception& e) {
    wallbox::end_fatally(std::string("internal error: ") + e.what());
  } catch (...) {
    wallbox::end_fatally("internal error: unknown exception");
  }
}
