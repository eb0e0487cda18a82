/*
 * Connects the wallbox code to the browser modules. Options are kept as plain values, which a
 * caller can extend before the start; they become launch setters only when the browser scope is
 * opened. The page scope is then opened from that browser scope, so the two calls have a fixed
 * order.
 */
#include "wallbox/environment.h"

#include "browser/launch/browser_scope.h"
#include "browser/launch/flags.h"
#include "browser/session/session.h"

namespace wallbox {
namespace {

// Turns the plain option values into the launch module's
// setters, keeping their order: a later one replaces an earlier one of the
// same name when the browser scope applies them.
std::vector<browser::launch::LaunchOption> launch_options(
    const std::vector<BrowserOption>& options) {
  std::vector<browser::launch::LaunchOption> out;
  for (const BrowserOption& option : options) {
    // One branch for each kind of option; a kind without a branch would be left out of the result
    // without an error. The defaults expand to several setters at this place in the list.
    if (std::holds_alternative<DefaultLaunchOptions>(option)) {
      for (auto& o : browser::launch::default_launch_options()) out.push_back(std::move(o));
    } else if (const auto* flag = std::get_if<BrowserFlag>(&option)) {
      out.push_back(browser::launch::browser_flag(flag->name, flag->value));
    } else if (const auto* shell = std::get_if<HeadlessShellFlag>(&option)) {
      out.push_back(browser::launch::headless_shell_flag(shell->flag.name, shell->flag.value));
    } else if (const auto* size = std::get_if<WindowSize>(&option)) {
      out.push_back(browser::launch::window_size_flag(size->width, size->height));
    } else if (const auto* kept = std::get_if<KeptVariables>(&option)) {
      // The setter holds its own copy of the names, because it runs later, when the settings are
      // built.
      out.push_back([names = kept->names](browser::launch::LaunchSettings& settings) {
        // Names are appended to those already there, so several such options add up, whereas a
        // repeated flag replaces the earlier one.
        if (!settings.kept_variables) settings.kept_variables.emplace();
        settings.kept_variables->insert(settings.kept_variables->end(), names.begin(),
                                        names.end());
      });
    }
  }
  return out;
}

}  // namespace

// The defaults must stay first: the entries after them, such as "enable-automation" set to false,
// then win over a default of the same name.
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

// Neither function captures anything, so the environment can outlive this call. The options are
// converted at each opening, so entries the caller appended are included.
BrowserEnvironment make_browser_environment() {
  BrowserEnvironment environment;
  environment.open_browser_scope = [](const core::Scope& parent,
                                      const std::vector<BrowserOption>& options) {
    return browser::launch::open_browser_scope(parent, launch_options(options));
  };
  environment.open_page_scope = [](const core::Scope& browser_scope) {
    return browser::session::open_page_scope(browser_scope);
  };
  return environment;
}

}  // namespace wallbox
