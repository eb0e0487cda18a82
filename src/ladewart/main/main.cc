// The Ladewart program: remote control of an Enpal wallbox from the shell.

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/scope.h"
#include "core/trace.h"
#include "ladewart/environment.h"
#include "ladewart/frontend.h"
#include "ladewart/jobs/jobs.h"
#include "ladewart/process_end.h"

namespace {

ladewart::Jobs make_jobs() {
  ladewart::Jobs jobs;
  jobs.send_command = ladewart::jobs::Send_Command;
  jobs.read_data = ladewart::jobs::Read_Data;
  return jobs;
}

}  // namespace

int main(int argc, char** argv) {
  // One bound for the whole run, all retries of a read included: callers
  // such as a home-automation rule give up after a fixed time, and the run
  // must be over by then.
  const std::chrono::nanoseconds bound = ladewart::jobs::job_timeout();
  // The process's scope comes first, and with it the signal handling, which
  // must block the signals before any other thread (the deadline timer's
  // among them) exists. Signals and the fatal path end it; the bound ends
  // the scope below it, whose end reaches every browser scope all the same.
  const core::Scope process = core::Scope::background().child();
  ladewart::ProcessEnds ends(process);
  const core::Scope root = process.child_with_deadline(std::chrono::steady_clock::now() + bound,
                                                       ladewart::jobs::timed_out(bound));
  try {
    ladewart::FrontendState state;
    state.args.assign(argv, argv + argc);
    state.root = root;
    state.interrupted = [&ends] { return ends.interrupted(); };
    std::optional<int> exit_now =
        ladewart::run_main(state, make_jobs(), ladewart::make_browser_environment());
    ends.die_if_interrupted();
    core::trace::exit_line();
    return exit_now.value_or(0);
  } catch (const std::exception& e) {
    ladewart::end_fatally(std::string("internal error: ") + e.what());
  } catch (...) {
    ladewart::end_fatally("internal error: unknown exception");
  }
}
