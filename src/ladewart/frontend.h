#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scope.h"
#include "ladewart/environment.h"
#include "ladewart/options.h"

namespace ladewart {

// The two browser jobs. Each returns only when it succeeded; a failed job
// writes the fatal log line and ends the process itself.
struct Jobs {
  // Presses the button at XPath `command` on the page at `url`.
  std::function<void(const core::Scope& page_scope, const std::string& command,
                     const std::string& url)>
      send_command;
  // Returns the rendered text of the page at `url`.
  std::function<std::string(const core::Scope& page_scope, const std::string& url)> read_data;
};

// What lives for the whole process across the nested runs of a retry. The
// program keeps exactly one; tests make their own.
struct FrontendState {
  std::vector<std::string> args;  // the process arguments, args[0] as typed
  bool is_defined = false;        // options parsed; set once, never cleared
  Options options;                // valid once is_defined
  int error_count = 0;            // retries started by read commands; only grows
};

// Retries of a read command that found no result word, after the first read.
inline constexpr int kMaxRetries = 3;

// The launch options of every run: the defaults, then the program's own.
std::vector<BrowserOption> browser_options();

// One run of the program: opens a browser scope and a page scope, parses
// the options on the first run, checks them, runs the command and writes its
// result. A read that finds no result word runs the whole thing again,
// nested, with scopes (and so a browser) of its own.
//
// Returns nothing after a normal return, when every run has closed its page
// scope and then its browser scope (innermost run first); the process then
// ends with status 0. Returns an exit status when the process must end at
// once with it, without closing anything: 1 after the usage text, 2 or 0
// after the option parser's output.
std::optional<int> run_main(FrontendState& state, const Jobs& jobs,
                            const BrowserEnvironment& environment);

}  // namespace ladewart
