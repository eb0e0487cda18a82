#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/scope.h"

namespace wallbox {

// A job's browser launch options are plain values here; the
// browser environment turns them into the launch module's option setters, in
// list order, so a later option replaces an earlier one of the same name.
// Each compares by value, so that a list can be checked against
// browser_options() as a whole.
struct DefaultLaunchOptions {  // the launch module's full default set
  bool operator==(const DefaultLaunchOptions&) const = default;
};
struct BrowserFlag {
  std::string name;                          // switch name without dashes
  std::variant<bool, std::string> value;     // false removes the switch
  bool operator==(const BrowserFlag&) const = default;
};
struct WindowSize {
  int width;
  int height;
  bool operator==(const WindowSize&) const = default;
};
// A switch for the headless shell only, on top of the others (the full
// browser does not get it).
struct HeadlessShellFlag {
  BrowserFlag flag;
  bool operator==(const HeadlessShellFlag&) const = default;
};
// The only variables of our environment the browser gets: exact names, or
// prefixes ending in '*' (LaunchSettings::kept_variables).
struct KeptVariables {
  std::vector<std::string> names;
  bool operator==(const KeptVariables&) const = default;
};
using BrowserOption =
    std::variant<DefaultLaunchOptions, BrowserFlag, HeadlessShellFlag, WindowSize, KeptVariables>;

// A scope and the function that closes it. Closing a page scope ends the
// browser started in it and waits until it is gone; closing a browser scope
// then returns at once.
using ScopeAndCancel = std::pair<core::Scope, std::function<void()>>;

// How a front end opens the scopes a job runs in. Opening starts nothing:
// the first job run in a page scope brings its browser up.
struct BrowserEnvironment {
  // A browser scope below `parent` carrying the launch settings of `options`.
  std::function<ScopeAndCancel(const core::Scope& parent,
                               const std::vector<BrowserOption>& options)>
      open_browser_scope;
  // The page scope inside `browser_scope`.
  std::function<ScopeAndCancel(const core::Scope& browser_scope)> open_page_scope;
};

// The environment of the shipped programs: browser scopes of the launch
// module carrying the options, page scopes of the session module.
BrowserEnvironment make_browser_environment();

// The launch options every browser of a job gets: the launch module's
// defaults, then the wallbox's own (headless, a tiny window, no sandbox, no
// extensions).
std::vector<BrowserOption> browser_options();

}  // namespace wallbox
