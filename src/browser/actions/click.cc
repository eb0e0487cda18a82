#include "browser/actions/click.h"

#include <vector>

#include "browser/actions/element_query.h"
#include "browser/actions/reply.h"
#include "browser/contract/commands.h"
#include "core/format.h"
#include "core/trace.h"

namespace browser::actions {
namespace {

using nlohmann::json;

json mouse_event(const char* type, Point at) {
  // Only these members: the browser fills in the others (no timestamp, no
  // buttons mask) the way a plain left click needs.
  return json{{"type", type},     {"x", at.x},       {"y", at.y},   {"modifiers", 0},
              {"button", "left"}, {"clickCount", 1}, {"deltaX", 0}, {"deltaY", 0}};
}

}  // namespace

core::Result<Point> click_point(const json& quads_reply) {
  auto it = quads_reply.is_object() ? quads_reply.find("quads") : quads_reply.end();
  if (it == quads_reply.end() || it->is_null()) return core::fail("invalid dimensions");
  if (!it->is_array()) return core::fail(type_mismatch(*it, "[]dom.Quad"));
  if (it->empty()) return core::fail("invalid dimensions");
  const json& quad = it->front();
  if (quad.is_null()) return core::fail("invalid dimensions");
  if (!quad.is_array()) return core::fail(type_mismatch(quad, "dom.Quad"));
  if (quad.empty() || quad.size() % 2 != 0) return core::fail("invalid dimensions");
  // x1, y1, x2, y2, ...: the even positions are x, the odd ones y.
  Point sum;
  for (std::size_t i = 0; i < quad.size(); ++i) {
    if (!quad[i].is_number()) return core::fail(type_mismatch(quad[i], "float64"));
    (i % 2 == 0 ? sum.x : sum.y) += quad[i].get<double>();
  }
  const double corners = static_cast<double>(quad.size() / 2);
  return Point{sum.x / corners, sum.y / corners};
}

core::Status click_node(const core::Scope& scope, NodeId node) {
  // Quads are in viewport coordinates, so the node must be scrolled into the
  // (tiny) viewport before they are read; the browser centres it.
  auto scrolled =
      session::execute_command(scope, contract::kDomScrollIntoViewIfNeeded, json{{"nodeId", node}});
  if (!scrolled) return core::fail(scrolled.error());
  auto quads =
      session::execute_command(scope, contract::kDomGetContentQuads, json{{"nodeId", node}});
  if (!quads) return core::fail(quads.error());
  auto at = click_point(*quads);
  if (!at) return core::fail(at.error());
  // A press without its release would leave the page with a button held
  // down and the caller told that nothing happened, so a time bound that
  // passes now waits (briefly) until the click is whole.
  core::DeadlineHold whole_click = scope.hold_deadline();
  auto pressed = session::execute_command(scope, contract::kInputDispatchMouseEvent,
                                          mouse_event("mousePressed", *at));
  if (!pressed) return core::fail(pressed.error());
  auto released = session::execute_command(scope, contract::kInputDispatchMouseEvent,
                                           mouse_event("mouseReleased", *at));
  if (!released) return core::fail(released.error());
  return {};
}

session::Action click_element(std::string selector) {
  return [selector = std::move(selector)](const core::Scope& scope) {
    return run_element_query(
        scope, selector, Readiness::kVisible,
        [&selector](const core::Scope& s, const std::vector<NodeId>& nodes) {
          if (nodes.empty()) {
            return core::Status(
                core::fail("selector " + core::quote(selector) + " did not return any nodes"));
          }
          core::trace::phase("element found");
          core::Status clicked = click_node(s, nodes.front());
          if (clicked) core::trace::phase("click done");
          return clicked;
        });
  };
}

}  // namespace browser::actions
