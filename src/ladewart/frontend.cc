#include "ladewart/frontend.h"

#include <string_view>

#include "ladewart/commands.h"
#include "ladewart/output.h"
#include "ladewart/texts.h"

namespace ladewart {
namespace {

bool is_given(const std::string& value) { return value != kNotGiven; }

// Runs the command of the options in `page_scope`. Returns an exit status
// when the process must end at once (see run_main).
std::optional<int> dispatch(FrontendState& state, const Jobs& jobs,
                            const BrowserEnvironment& environment,
                            const core::Scope& page_scope) {
  if (!state.is_defined) {
    auto parsed = parse_options(state.args);
    if (!parsed) {
      write_err(parsed.error().diagnostics);
      return parsed.error().exit_status;
    }
    state.options = *parsed;
    state.is_defined = true;
  }
  const std::string& host = state.options.host;
  const std::string& wallbox = state.options.wallbox;

  if (!is_given(wallbox) || !is_given(host)) {
    send_header();
    send_usage();
    return 1;
  }
  // The host is used as typed; the box answers on plain HTTP.
  const std::string url = "http://" + host + "/wallbox";

  std::optional<Command> command = find_command(wallbox);
  if (!command) {
    send_unknown_command(wallbox);
    send_usage();
    return 1;
  }

  if (command->kind == CommandKind::kButton) {
    jobs.send_command(page_scope, std::string(command->xpath), url);
    command_send();
    return std::nullopt;
  }

  const bool status = command->kind == CommandKind::kReadStatus;
  const std::string page_text = jobs.read_data(page_scope, url);
  std::optional<std::string_view> word =
      status ? classify_status(page_text) : classify_mode(page_text);
  if (word) {
    write_out(*word);
    return std::nullopt;
  }
  // The page may not have shown its state yet: try again from the start with
  // a browser of its own, while this run keeps its scopes open.
  if (state.error_count >= kMaxRetries) {
    write_out(status ? kStatusError : kModeError);
    return std::nullopt;
  }
  ++state.error_count;
  return run_main(state, jobs, environment);
}

}  // namespace

std::vector<BrowserOption> browser_options() {
  return {
      DefaultLaunchOptions{},
      BrowserFlag{"headless", true},
      BrowserFlag{"disable-gpu", true},
      BrowserFlag{"no-sandbox", true},
      BrowserFlag{"disable-dev-shm-usage", true},
      WindowSize{10, 10},
      BrowserFlag{"enable-automation", false},
      BrowserFlag{"disable-extensions", true},
      BrowserFlag{"disable-background-timer-throttling", false},
  };
}

std::optional<int> run_main(FrontendState& state, const Jobs& jobs,
                            const BrowserEnvironment& environment) {
  auto [browser_scope, end_browser_scope] =
      environment.open_browser_scope(core::Scope::background(), browser_options());
  auto [page_scope, end_page_scope] = environment.open_page_scope(browser_scope);

  std::optional<int> exit_now = dispatch(state, jobs, environment, page_scope);
  // Ending at once leaves the scopes as they are: before the first job
  // nothing has been started that closing would have to stop.
  if (exit_now) return exit_now;
  end_page_scope();
  end_browser_scope();
  return std::nullopt;
}

}  // namespace ladewart
