#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/scope.h"
#include "ladewart/options.h"
#include "wallbox/environment.h"
#include "wallbox/jobs.h"

namespace ladewart {

// What lives for the whole process across the nested runs of a retry. The
// program keeps exactly one; tests make their own.
struct FrontendState {
  std::vector<std::string> args;  // the process arguments, args[0] as typed
  bool is_defined = false;        // options parsed; set once, never cleared
  Options options;                // valid once is_defined
  int error_count = 0;            // retries started by read commands; only grows
  // The parent of every browser scope the runs open. The program gives the
  // process's root scope, which carries the time bound of the whole run and
  // which a signal or the fatal path ends: a scope opened after that is born
  // ended, so no retry starts a browser late.
  core::Scope root = core::Scope::background();
  // True once a signal has asked the process to end. A job failure that
  // follows is its consequence: no fatal line is written then, and the
  // caller dies by the signal instead. Empty: never.
  std::function<bool()> interrupted;
};

// One run of the program: opens a browser scope and a page scope, parses
// the options on the first run, checks them, runs the command and writes its
// result. A read that finds no result word runs the whole thing again with
// scopes (and so a browser) of its own, after this run has closed its scopes:
// at most one browser of the process is alive at any time.
//
// Returns nothing after a normal return, when every run has closed its page
// scope and then its browser scope; the process then ends with status 0.
// Returns an exit status when the process must end with it: 1 after the
// usage text, 2 or 0 after the option parser's output (nothing was started,
// nothing is closed), and 1 after a failed job, once the run has closed its
// scopes (bounded) and written the fatal log line, unless `interrupted`
// said that a signal is ending the process.
std::optional<int> run_main(FrontendState& state, const wallbox::Jobs& jobs,
                            const wallbox::BrowserEnvironment& environment);

}  // namespace ladewart
