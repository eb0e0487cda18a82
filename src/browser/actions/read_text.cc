#include "browser/actions/read_text.h"

#include <cstdlib>
#include <vector>

#include "browser/actions/element_query.h"
#include "browser/actions/remote_object.h"
#include "core/format.h"
#include "core/log.h"
#include "core/trace.h"

namespace browser::actions {

session::Action read_text(std::string selector, std::string* destination,
                          std::size_t max_units) {
  if (destination == nullptr) {
    // A caller bug, not a run-time condition: stop before anything runs.
    core::log::fatal_line("text cannot be nil");
    std::abort();
  }
  return [selector = std::move(selector), destination,
          function = bounded_text_function(max_units)](const core::Scope& scope) {
    return run_element_query(
        scope, selector, Readiness::kReady,
        [&selector, &function, destination](const core::Scope& s,
                                            const std::vector<NodeId>& nodes) {
          if (nodes.empty()) {
            return core::Status(
                core::fail("selector " + core::quote(selector) + " did not return any nodes"));
          }
          core::trace::phase("element found");
          core::Status read = call_on_node(s, nodes.front(), function, destination);
          if (read) core::trace::phase("read done");
          return read;
        });
  };
}

session::Action call_function(std::string selector, std::string function,
                              std::string* destination) {
  if (destination == nullptr) {
    core::log::fatal_line("text cannot be nil");
    std::abort();
  }
  return [selector = std::move(selector), function = std::move(function),
          destination](const core::Scope& scope) {
    return run_element_query(
        scope, selector, Readiness::kReady,
        [&selector, &function, destination](const core::Scope& s,
                                            const std::vector<NodeId>& nodes) {
          if (nodes.empty()) {
            return core::Status(
                core::fail("selector " + core::quote(selector) + " did not return any nodes"));
          }
          return call_on_node(s, nodes.front(), function, destination);
        });
  };
}

}  // namespace browser::actions
