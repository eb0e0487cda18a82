#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/actions/remote_object.h"
#include "core/error.h"
#include "core/scope.h"

namespace browser::actions {

// What every found node must pass before the follow-up step runs.
enum class Readiness {
  kReady,    // nothing beyond being known to the page session
  kVisible,  // the visibility test, on all found nodes at once
};

// The step an action runs once, on the found nodes in search order.
using FollowUp = std::function<core::Status(const core::Scope&, const std::vector<NodeId>&)>;

// Time between two attempts of a query.
inline constexpr std::chrono::nanoseconds kQueryRetryInterval = std::chrono::milliseconds(5);

// Searches the page for `selector` until an attempt finds nodes that the page
// session already knows and that all pass `readiness`, then runs `follow_up`
// once and returns its outcome. An attempt that is not ready is retried
// after kQueryRetryInterval, without limit, until the scope ends (its end
// reason is returned then). Fails with "invalid target" when the scope has no
// page session, and at once when the search reports "DOM Error while
// querying". Runs on the caller's thread; the visibility tests run on
// threads of their own that are joined before an attempt ends.
core::Status run_element_query(const core::Scope& scope, const std::string& selector,
                               Readiness readiness, const FollowUp& follow_up);

// One run of DOM.performSearch/getSearchResults for `selector`: the found
// node ids in document order (empty when nothing matched). Every search that
// the browser accepted is discarded again before this returns.
core::Result<std::vector<NodeId>> dom_search(const core::Scope& scope, const std::string& selector);

// The visibility test of one node: true when it has a box model and the
// visibility function says so. A node without a box model (-32000 "Could
// not compute box model.") is not visible; any other failure is an error.
core::Result<bool> node_visible(const core::Scope& scope, NodeId node);

}  // namespace browser::actions
