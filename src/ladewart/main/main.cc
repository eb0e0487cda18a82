// The Ladewart program: remote control of an Enpal wallbox from the shell.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/trace.h"
#include "ladewart/environment.h"
#include "ladewart/frontend.h"
#include "ladewart/jobs/jobs.h"

namespace {

ladewart::Jobs make_jobs() {
  ladewart::Jobs jobs;
  jobs.send_command = ladewart::jobs::Send_Command;
  jobs.read_data = ladewart::jobs::Read_Data;
  return jobs;
}

}  // namespace

int main(int argc, char** argv) {
  ladewart::jobs::end_browsers_on_signals();
  try {
    ladewart::FrontendState state;
    state.args.assign(argv, argv + argc);
    std::optional<int> exit_now =
        ladewart::run_main(state, make_jobs(), ladewart::make_browser_environment());
    core::trace::exit_line();
    return exit_now.value_or(0);
  } catch (const std::exception& e) {
    core::log::fatal_line(std::string("internal error: ") + e.what());
  } catch (...) {
    core::log::fatal_line("internal error");
  }
  return 1;
}
