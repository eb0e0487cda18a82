// The Ladewart program: remote control of an Enpal wallbox from the shell.

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "ladewart/environment.h"
#include "ladewart/frontend.h"

namespace {

constexpr std::string_view kUnavailable = "browser jobs are not available in this build";

// The browser jobs of this build. They are not linked in yet, so a command
// that needs the browser fails the way a failed job does: the fatal log line
// and exit status 1, instead of pretending to have pressed or read anything.
ladewart::Jobs make_jobs() {
  ladewart::Jobs jobs;
  jobs.send_command = [](const core::Scope&, const std::string&, const std::string&) {
    core::log::fatal_line(kUnavailable);
    std::exit(1);
  };
  jobs.read_data = [](const core::Scope&, const std::string&) -> std::string {
    core::log::fatal_line(kUnavailable);
    std::exit(1);
  };
  return jobs;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ladewart::FrontendState state;
    state.args.assign(argv, argv + argc);
    std::optional<int> exit_now =
        ladewart::run_main(state, make_jobs(), ladewart::make_browser_environment());
    return exit_now.value_or(0);
  } catch (const std::exception& e) {
    core::log::fatal_line(std::string("internal error: ") + e.what());
  } catch (...) {
    core::log::fatal_line("internal error");
  }
  return 1;
}
