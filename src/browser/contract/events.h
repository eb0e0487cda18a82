#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/message.h"

namespace browser::contract {

// The events this program acts on, with the members it reads. Each is
// decoded once, when the event is first handled (decode_event); everything
// else about an event stays in Event::params.

struct TargetInfo {
  std::string target_id;
  std::string type;  // "page", "browser_ui", "service_worker", ...
};
struct TargetCreated { TargetInfo target_info; };      // Target.targetCreated
struct TargetInfoChanged { TargetInfo target_info; };  // Target.targetInfoChanged
struct DetachedFromTarget { std::string session_id; };  // Target.detachedFromTarget

struct FrameNavigated {  // Page.frameNavigated
  std::string frame_id;
  std::string parent_id;  // empty for a top-level frame
};
struct FrameAttached { std::string frame_id; };        // Page.frameAttached
struct FrameDetached { std::string frame_id; };        // Page.frameDetached
struct FrameStartedLoading { std::string frame_id; };  // Page.frameStartedLoading
struct FrameStoppedLoading { std::string frame_id; };  // Page.frameStoppedLoading
struct LifecycleEvent {                                // Page.lifecycleEvent
  std::string frame_id;
  std::string loader_id;
  std::string name;  // "init", "DOMContentLoaded", "load", ...
};
struct LoadEventFired {};  // Page.loadEventFired: carries no frame id
struct NavigatedWithinDocument { std::string frame_id; };  // Page.navigatedWithinDocument

struct RequestWillBeSent {  // Network.requestWillBeSent
  std::string request_id;
  std::string loader_id;
  std::string frame_id;  // empty when absent
  std::string type;      // resource type, e.g. "Document"; empty when absent
};
struct LoadingFailed {  // Network.loadingFailed
  std::string request_id;
  std::string error_text;
  bool canceled = false;
};
struct ResponseReceived { std::string request_id; };  // Network.responseReceived

struct ExecutionContextCreated {  // Runtime.executionContextCreated
  std::int64_t id = 0;
  // The context's auxData as it came (absent: nullopt). Its frameId is read
  // by the page state, which reports an unreadable auxData itself.
  std::optional<nlohmann::json> aux_data;
};
struct ExecutionContextDestroyed { std::int64_t execution_context_id = 0; };
struct ExecutionContextsCleared {};

// DOM events. Nodes are kept as the protocol's DOM.Node JSON, since the page
// state walks their nested nodes.
struct DocumentUpdated {};
struct SetChildNodes { std::int64_t parent_id = 0; std::vector<nlohmann::json> nodes; };
struct ChildNodeInserted { std::int64_t parent_node_id = 0; nlohmann::json node; };
struct ShadowRootPushed { std::int64_t host_id = 0; nlohmann::json root; };
struct PseudoElementAdded { std::int64_t parent_id = 0; nlohmann::json pseudo_element; };
struct ChildNodeRemoved { std::int64_t parent_node_id = 0; std::int64_t node_id = 0; };
struct ShadowRootPopped { std::int64_t host_id = 0; std::int64_t root_id = 0; };
struct PseudoElementRemoved { std::int64_t parent_id = 0; std::int64_t pseudo_element_id = 0; };
// DOM.attributeModified, attributeRemoved, characterDataModified,
// childNodeCountUpdated, scrollableFlagUpdated, distributedNodesUpdated and
// inlineStyleInvalidated: only the node they name matters (0 when the event
// names none, e.g. an empty nodeIds list).
struct NodeTouched { std::int64_t node_id = 0; };

using EventData =
    std::variant<std::monostate,  // a known event this program does not read
                 TargetCreated, TargetInfoChanged, DetachedFromTarget, FrameNavigated,
                 FrameAttached, FrameDetached, FrameStartedLoading, FrameStoppedLoading,
                 LifecycleEvent, LoadEventFired, NavigatedWithinDocument, RequestWillBeSent,
                 LoadingFailed, ResponseReceived, ExecutionContextCreated,
                 ExecutionContextDestroyed, ExecutionContextsCleared, DocumentUpdated,
                 SetChildNodes, ChildNodeInserted, ShadowRootPushed, PseudoElementAdded,
                 ChildNodeRemoved, ShadowRootPopped, PseudoElementRemoved, NodeTouched>;

// A decoded protocol event.
struct Event {
  std::string method;      // e.g. "Page.lifecycleEvent"
  nlohmann::json params;   // the parameters as received
  EventData data;          // typed members for the events the program reads
};

// True when the installed browser's protocol defines an event of this name.
bool is_known_event(std::string_view method);

// Decodes an event message by its method:
//  - a method the protocol does not define: "unknown command or event %q";
//  - neither params nor result present: "msg missing params or result";
//  - parameters of the wrong shape: the JSON reader's error.
// params are used, or failing those, result.
core::Result<Event> decode_event(const core::Message& message);
// The same, taking the parameters over from `message` instead of copying them.
core::Result<Event> decode_event(core::Message&& message);

// The protocol domain of a method: the text before the first ".".
std::string_view domain_of(std::string_view method);

}  // namespace browser::contract
