#include "browser/actions/type_text.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "browser/actions/element_query.h"
#include "browser/contract/commands.h"
#include "core/format.h"

namespace browser::actions {

core::Status type_into_node(const core::Scope& scope, NodeId node, const std::string& text) {
  // Input.insertText goes to whatever has the focus, so the node must have
  // it first; a node that cannot take it (not a field) fails here.
  auto focused =
      session::execute_command(scope, contract::kDomFocus, nlohmann::json{{"nodeId", node}});
  if (!focused) return core::fail(focused.error());
  auto inserted =
      session::execute_command(scope, contract::kInputInsertText, nlohmann::json{{"text", text}});
  if (!inserted) return core::fail(inserted.error());
  return {};
}

session::Action type_text(std::string selector, std::string text) {
  return [selector = std::move(selector), text = std::move(text)](const core::Scope& scope) {
    return run_element_query(
        scope, selector, Readiness::kVisible,
        [&selector, &text](const core::Scope& s, const std::vector<NodeId>& nodes) {
          if (nodes.empty()) {
            return core::Status(
                core::fail("selector " + core::quote(selector) + " did not return any nodes"));
          }
          return type_into_node(s, nodes.front(), text);
        });
  };
}

}  // namespace browser::actions
