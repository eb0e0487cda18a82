#include "ladewart/frontend.h"

#include <string_view>

#include "core/log.h"
#include "ladewart/output.h"
#include "ladewart/texts.h"
#include "wallbox/commands.h"
#include "wallbox/read_retry.h"
#include "wallbox/texts.h"

namespace ladewart {
namespace {

bool is_given(const std::string& value) { return value != kNotGiven; }

// What one run's dispatch came to.
struct Outcome {
  enum class Kind {
    kDone,     // the command's result is written; close the scopes
    kExitNow,  // end with `exit_status` at once: nothing was started
    kRetry,    // a read found no word and retries are left
    kFailed,   // the job failed with `error`
  };
  Kind kind;
  int exit_status = 0;
  std::optional<core::Error> error = std::nullopt;

  static Outcome done() { return {Kind::kDone}; }
  static Outcome exit_now(int status) { return {Kind::kExitNow, status}; }
  static Outcome retry() { return {Kind::kRetry}; }
  static Outcome failed(core::Error why) { return {Kind::kFailed, 1, std::move(why)}; }
};

// Runs the command of the options in `page_scope`.
Outcome dispatch(FrontendState& state, const wallbox::Jobs& jobs, const core::Scope& page_scope) {
  if (!state.is_defined) {
    auto parsed = parse_options(state.args);
    if (!parsed) {
      write_err(parsed.error().diagnostics);
      return Outcome::exit_now(parsed.error().exit_status);
    }
    state.options = *parsed;
    state.is_defined = true;
  }
  const std::string& host = state.options.host;
  const std::string& requested = state.options.wallbox;

  if (!is_given(requested) || !is_given(host)) {
    send_header();
    send_usage();
    return Outcome::exit_now(1);
  }
  // The host is used as typed; the box answers on plain HTTP.
  const std::string url = "http://" + host + "/wallbox";

  std::optional<wallbox::Command> command = wallbox::find_command(requested);
  if (!command) {
    send_unknown_command(requested);
    send_usage();
    return Outcome::exit_now(1);
  }

  if (command->kind == wallbox::CommandKind::kButton) {
    core::Status sent = jobs.send_command(page_scope, std::string(command->xpath), url);
    if (!sent) return Outcome::failed(sent.error());
    command_send();
    return Outcome::done();
  }

  const bool status = command->kind == wallbox::CommandKind::kReadStatus;
  core::Result<std::string> page_text = jobs.read_data(page_scope, url);
  if (!page_text) return Outcome::failed(page_text.error());
  std::optional<std::string_view> word =
      status ? wallbox::classify_status(*page_text) : wallbox::classify_mode(*page_text);
  // Each read has a browser of its own here (run_main opens it), so the
  // reads are counted in the state rather than looped over in one call.
  switch (wallbox::after_read(word.has_value(), state.error_count)) {
    case wallbox::ReadStep::kFound:
      write_out(*word);
      return Outcome::done();
    case wallbox::ReadStep::kGiveUp:
      write_out(status ? wallbox::kStatusError : wallbox::kModeError);
      return Outcome::done();
    case wallbox::ReadStep::kRetry:
      break;
  }
  return Outcome::retry();
}

}  // namespace

std::optional<int> run_main(FrontendState& state, const wallbox::Jobs& jobs,
                            const wallbox::BrowserEnvironment& environment) {
  for (;;) {
    auto [browser_scope, end_browser_scope] =
        environment.open_browser_scope(state.root, wallbox::browser_options());
    auto [page_scope, end_page_scope] = environment.open_page_scope(browser_scope);

    Outcome outcome = dispatch(state, jobs, page_scope);
    // Ending at once leaves the scopes as they are: before the first job
    // nothing has been started that closing would have to stop.
    if (outcome.kind == Outcome::Kind::kExitNow) return outcome.exit_status;
    // Both waits are bounded: a browser that will not go cannot hold the
    // caller past the time bound by more than a few seconds.
    end_page_scope();
    end_browser_scope();
    switch (outcome.kind) {
      case Outcome::Kind::kDone:
        return std::nullopt;
      case Outcome::Kind::kRetry:
        // The page may not have shown its state yet: try again from the
        // start with a browser of its own. This run's browser is gone by now,
        // so retries never pile browsers up.
        ++state.error_count;
        continue;
      case Outcome::Kind::kFailed:
        if (!(state.interrupted && state.interrupted())) {
          core::log::fatal_line(outcome.error->text());
        }
        return 1;
      case Outcome::Kind::kExitNow:
        break;
    }
    return outcome.exit_status;
  }
}

}  // namespace ladewart
