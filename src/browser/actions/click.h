#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "browser/actions/remote_object.h"
#include "browser/session/session.h"
#include "core/error.h"
#include "core/scope.h"

namespace browser::actions {

struct Point {
  double x = 0;
  double y = 0;
};

// The point to click for the reply of DOM.getContentQuads: the mean of the
// first quad's corners (for any even number of coordinates). Later quads are
// ignored. "invalid dimensions" when there is no quad, or the first has no
// or an odd number of entries.
core::Result<Point> click_point(const nlohmann::json& quads_reply);

// Scrolls the node into view and clicks the centre of its first content
// quad with the left button (press, then release at the same point). The
// release is not sent when the press failed.
core::Status click_node(const core::Scope& scope, NodeId node);

// Waits until `selector` (text, CSS or XPath, as DOM.performSearch takes it)
// finds nodes that are all known to the page session and all visible, then
// clicks the first of them. Retries every 5 ms until then or until the scope
// ends.
session::Action click_element(std::string selector);

}  // namespace browser::actions
