#include "browser/actions/read_text.h"

#include <cstdlib>
#include <vector>

#include "browser/actions/element_query.h"
#include "browser/actions/remote_object.h"
#include "core/format.h"
#include "core/log.h"
#include "core/trace.h"

namespace browser::actions {

namespace {

// Waits until `selector` finds a node in the ready page, then runs the page
// function `function` on the first one into `destination`. `traced`: the
// read's own steps, which its trace names; a second look in the same load
// adds none.
session::Action call_on_first_node(std::string selector, std::string function,
                                   std::string* destination, bool traced) {
  if (destination == nullptr) {
    // A caller bug, not a run-time condition: stop before anything runs.
    core::log::fatal_line("text cannot be nil");
    std::abort();
  }
  return [selector = std::move(selector), function = std::move(function), destination,
          traced](const core::Scope& scope) {
    return run_element_query(
        scope, selector, Readiness::kReady,
        [&selector, &function, destination, traced](const core::Scope& s,
                                                    const std::vector<NodeId>& nodes) {
          if (nodes.empty()) {
            return core::Status(
                core::fail("selector " + core::quote(selector) + " did not return any nodes"));
          }
          if (traced) core::trace::phase("element found");
          core::Status read = call_on_node(s, nodes.front(), function, destination);
          if (read && traced) core::trace::phase("read done");
          return read;
        });
  };
}

}  // namespace

session::Action read_text(std::string selector, std::string* destination,
                          std::size_t max_units) {
  return call_on_first_node(std::move(selector), bounded_text_function(max_units), destination,
                            true);
}

session::Action call_function(std::string selector, std::string function,
                              std::string* destination) {
  return call_on_first_node(std::move(selector), std::move(function), destination, false);
}

}  // namespace browser::actions
