#include "browser/actions/element_query.h"

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/actions/pause.h"
#include "browser/actions/reply.h"
#include "browser/contract/commands.h"
#include "browser/page_state/page_state.h"
#include "browser/session/session.h"
#include "core/blocking_queue.h"

namespace browser::actions {
namespace {

using nlohmann::json;

// The browser's answer when it cannot run the search for this selector at
// all; waiting would not change that, so the query gives up.
constexpr std::string_view kQueryError = "DOM Error while querying";
// The browser's answer for an element that is not rendered (display:none,
// <head>, <script>): not an error, just not visible (yet).
constexpr std::int64_t kNoBoxModelCode = -32000;
constexpr std::string_view kNoBoxModelMessage = "Could not compute box model.";

// The outcome of one attempt: nullopt when not ready (try again), else the
// action's final result.
using Attempt = std::optional<core::Status>;

// Runs the visibility tests of all nodes at once, one thread per node, and
// returns success only when every node is visible. Outcomes are taken in the
// order they arrive; the first error is kept (and only tells the caller that
// the attempt is not ready).
core::Status all_visible(const core::Scope& scope, const std::vector<NodeId>& nodes) {
  // One outcome at a time; a test that finishes while another outcome waits
  // to be taken blocks until it is, or until the scope ends.
  core::BlockingQueue<core::Status> outcomes(1);
  std::optional<core::Error> first_error;
  {
    // Declared after the queue: the threads are joined before it goes away.
    std::vector<std::jthread> tests;
    tests.reserve(nodes.size());
    for (NodeId node : nodes) {
      tests.emplace_back([&scope, &outcomes, node] {
        core::Status outcome;
        auto visible = node_visible(scope, node);
        if (!visible) {
          outcome = core::fail(visible.error());
        } else if (!*visible) {
          outcome = core::fail("not visible");
        }
        // Refused only when the scope has ended; the collector then stops
        // taking and reports the scope's end itself.
        (void)outcomes.put(std::move(outcome), scope.token());
      });
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto taken = outcomes.take(scope);
      if (!taken) {
        if (!first_error) first_error = taken.error();
        break;
      }
      if (!*taken && !first_error) first_error = taken->error();
    }
  }
  if (first_error) return core::fail(*first_error);
  return {};
}

Attempt attempt(const core::Scope& scope, const std::string& selector, Readiness readiness,
                const FollowUp& follow_up) {
  // Ready for queries only once the page state has the top frame's
  // document and execution context, i.e. after the navigation committed.
  std::shared_ptr<page_state::PageState> state = session::page_state_of(scope);
  if (!state) return std::nullopt;
  std::optional<page_state::TopFrame> top = state->top_frame_state();
  if (!top || !top->frame || top->context_id == 0) return std::nullopt;

  auto found = dom_search(scope, selector);
  if (!found) {
    const core::Error& e = found.error();
    if (e.kind() == core::ErrorKind::kProtocol && e.message() == kQueryError) {
      return core::Status(core::fail(e));
    }
    return std::nullopt;
  }
  if (found->empty()) return std::nullopt;

  // Search results name nodes that the browser reports through DOM events
  // (DOM.setChildNodes) around the same time; until the page session has
  // applied those, the ids mean nothing to it. The lookup takes the frame
  // lock for reading and releases it before any command goes out.
  if (!top->frame->has_all_nodes(*found)) return std::nullopt;

  if (readiness == Readiness::kVisible && !all_visible(scope, *found)) return std::nullopt;

  return follow_up(scope, *found);
}

}  // namespace

core::Result<std::vector<NodeId>> dom_search(const core::Scope& scope,
                                             const std::string& selector) {
  auto search =
      session::execute_command(scope, contract::kDomPerformSearch,
                               json{{"query", selector}, {"includeUserAgentShadowDOM", false}});
  if (!search) return core::fail(search.error());
  auto search_id = read_text(*search, "searchId");
  if (!search_id) return core::fail(search_id.error());

  core::Result<std::vector<NodeId>> nodes = std::vector<NodeId>();
  auto count = read_integer(*search, "resultCount");
  if (!count) {
    nodes = core::fail(count.error());
  } else if (*count >= 1) {
    auto results = session::execute_command(
        scope, contract::kDomGetSearchResults,
        json{{"searchId", *search_id}, {"fromIndex", 0}, {"toIndex", *count}});
    if (!results) {
      nodes = core::fail(results.error());
    } else {
      nodes = read_integers(*results, "nodeIds");
    }
  }
  // The browser keeps every search result until it is discarded, also empty
  // ones and ones whose results were never fetched.
  (void)session::execute_command(scope, contract::kDomDiscardSearchResults,
                                 json{{"searchId", *search_id}});
  return nodes;
}

core::Result<bool> node_visible(const core::Scope& scope, NodeId node) {
  auto box = session::execute_command(scope, contract::kDomGetBoxModel, json{{"nodeId", node}});
  if (!box) {
    const core::Error& e = box.error();
    if (e.kind() == core::ErrorKind::kProtocol && e.code() == kNoBoxModelCode &&
        e.message() == kNoBoxModelMessage) {
      return false;
    }
    return core::fail(e);
  }
  bool visible = false;
  if (auto called = call_on_node(scope, node, kVisibleFunction, &visible); !called) {
    return core::fail(called.error());
  }
  return visible;
}

core::Status run_element_query(const core::Scope& scope, const std::string& selector,
                               Readiness readiness, const FollowUp& follow_up) {
  if (!session::page_session_of(scope)) return core::fail("invalid target");
  for (;;) {
    if (Attempt done = attempt(scope, selector, readiness, follow_up)) return *done;
    if (auto paused = pause(scope, kQueryRetryInterval); !paused) return paused;
  }
}

}  // namespace browser::actions
