/*
 * Turns a raw protocol message into an Event whose data holds the typed members the program reads.
 * Both decode_event overloads first run check_params, which turns away unknown methods and absent
 * or non-object parameters, then pass an Event to decode_data. That finds the method's entry in
 * the decoders() table and runs it over a Reader, which notes the first type mismatch and lets the
 * decoder carry on with zero values. The noted error is looked at once the decoder has returned,
 * and the partly filled data is then dropped. A known event without a table entry succeeds with
 * data left at std::monostate.
 */
#include "browser/contract/events.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "core/format.h"

namespace browser::contract {
namespace {

using nlohmann::json;

// Element type and length are deduced from the included list, so its entries must share one type,
// and adding an entry needs no count changed here.
constexpr std::array kKnownEvents = {
#include "browser/contract/known_events.inc"
};

// Reads members the way the protocol's own decoders do: a missing member
// keeps its zero value; a member of the wrong JSON type is an error.
class Reader {
 public:
  // Keeps a view of the method and a reference to the parameters, so both must outlive the reader.
  // decode_data meets this by pointing it at the Event it holds itself.
  Reader(std::string_view method, const json& params) : method_(method), params_(params) {}

  // `key` does the lookup; `path` only names the member in an error, so a nested read passes the
  // full dotted form, such as "frame.id". JSON null counts as missing. On a mismatch the comma
  // expression records the error and then yields the zero value, so decoders need no check after
  // each read.
  std::string text(const json& object, const char* key, std::string_view path) {
    const json* v = member(object, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return mismatch(*v, path, "string"), std::string();
    return v->get<std::string>();
  }
  std::int64_t integer(const json& object, const char* key, std::string_view path) {
    const json* v = member(object, key);
    if (v == nullptr || v->is_null()) return 0;
    // A number written with a fraction, such as 3.0, is parsed as floating point and is therefore
    // a mismatch even though its value is whole.
    if (!v->is_number_integer()) return mismatch(*v, path, "int64"), 0;
    return v->get<std::int64_t>();
  }
  bool flag(const json& object, const char* key, std::string_view path) {
    const json* v = member(object, key);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_boolean()) return mismatch(*v, path, "bool"), false;
    return v->get<bool>();
  }
  // An object member; null (and an error if present but not an object).
  const json* object(const json& parent, const char* key, std::string_view path) {
    const json* v = member(parent, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return mismatch(*v, path, "object"), nullptr;
    return v;
  }
  std::vector<json> nodes(const json& parent, const char* key, std::string_view path) {
    const json* v = member(parent, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return mismatch(*v, path, "[]dom.Node"), std::vector<json>();
    std::vector<json> out;
    for (const json& n : *v) {
      // One element that is not an object discards the whole list: [{}, 5] gives an empty vector
      // and an error, not a list of one.
      if (!n.is_object()) return mismatch(n, path, "dom.Node"), std::vector<json>();
      // Each node is copied together with its nested nodes, so the typed data does not point into
      // the parameters and stays valid when the Event is moved.
      out.push_back(n);
    }
    return out;
  }
  // A missing or mismatched member comes back as JSON null, not as an empty object; code that
  // walks the node has to allow for that.
  json node(const json& parent, const char* key, std::string_view path) {
    const json* v = object(parent, key, path);
    return v ? *v : json();
  }

  const json& params() const { return params_; }
  const std::optional<core::Error>& error() const { return error_; }

 private:
  // Returns a pointer into the parsed tree, not a copy, so callers can tell a missing member
  // (nullptr) from one that is present but null. It is good only while that object lives
  // unchanged.
  const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  void mismatch(const json& value, std::string_view path, std::string_view want) {
    // The first mismatch wins. Braced initializers are evaluated left to right, so a
    // Network.requestWillBeSent with numbers for both requestId and loaderId reports requestId.
    if (error_) return;
    // For Page.lifecycleEvent with {"frameId":5} this reads: json: cannot unmarshal number into
    // field Page.lifecycleEvent.frameId of type string.
    error_ = core::Error("json: cannot unmarshal " + std::string(value.type_name()) +
                         " into field " + std::string(method_) + "." + std::string(path) +
                         " of type " + std::string(want));
  }

  std::string_view method_;
  const json& params_;
  std::optional<core::Error> error_;
};

// Shared by the two events that carry a targetInfo object. If that object is missing, both strings
// stay empty and no error is recorded.
TargetInfo read_target_info(Reader& r) {
  TargetInfo info;
  if (const json* t = r.object(r.params(), "targetInfo", "targetInfo")) {
    info.target_id = r.text(*t, "targetId", "targetInfo.targetId");
    info.type = r.text(*t, "type", "targetInfo.type");
  }
  return info;
}

using Decoder = std::function<EventData(Reader&)>;

// Built on the first call and kept for the rest of the run. The keys are views of string literals,
// which live as long as the program, so a lookup by view needs no string of its own.
const std::unordered_map<std::string_view, Decoder>& decoders() {
  static const std::unordered_map<std::string_view, Decoder> table = {
      {"Target.targetCreated", [](Reader& r) -> EventData { return TargetCreated{read_target_info(r)}; }},
      {"Target.targetInfoChanged",
       [](Reader& r) -> EventData { return TargetInfoChanged{read_target_info(r)}; }},
      {"Target.detachedFromTarget",
       [](Reader& r) -> EventData {
         return DetachedFromTarget{r.text(r.params(), "sessionId", "sessionId")};
       }},
      {"Page.frameNavigated",
       [](Reader& r) -> EventData {
         FrameNavigated e;
         // Without a frame member both ids stay empty and the event still decodes; a frame of
         // another type, such as [], is an error.
         if (const json* f = r.object(r.params(), "frame", "frame")) {
           e.frame_id = r.text(*f, "id", "frame.id");
           e.parent_id = r.text(*f, "parentId", "frame.parentId");
         }
         return e;
       }},
      {"Page.frameAttached",
       [](Reader& r) -> EventData { return FrameAttached{r.text(r.params(), "frameId", "frameId")}; }},
      {"Page.frameDetached",
       [](Reader& r) -> EventData { return FrameDetached{r.text(r.params(), "frameId", "frameId")}; }},
      {"Page.frameStartedLoading",
       [](Reader& r) -> EventData {
         return FrameStartedLoading{r.text(r.params(), "frameId", "frameId")};
       }},
      {"Page.frameStoppedLoading",
       [](Reader& r) -> EventData {
         return FrameStoppedLoading{r.text(r.params(), "frameId", "frameId")};
       }},
      {"Page.lifecycleEvent",
       [](Reader& r) -> EventData {
         // The members are filled by position and all three are strings, so swapping two of these
         // reads would still compile and put the loader's id in frame_id.
         return LifecycleEvent{r.text(r.params(), "frameId", "frameId"),
                               r.text(r.params(), "loaderId", "loaderId"),
                               r.text(r.params(), "name", "name")};
       }},
      {"Page.loadEventFired", [](Reader&) -> EventData { return LoadEventFired{}; }},
      {"Page.navigatedWithinDocument",
       [](Reader& r) -> EventData {
         return NavigatedWithinDocument{r.text(r.params(), "frameId", "frameId")};
       }},
      {"Network.requestWillBeSent",
       [](Reader& r) -> EventData {
         return RequestWillBeSent{r.text(r.params(), "requestId", "requestId"),
                                  r.text(r.params(), "loaderId", "loaderId"),
                                  r.text(r.params(), "frameId", "frameId"),
                                  r.text(r.params(), "type", "type")};
       }},
      {"Network.loadingFailed",
       [](Reader& r) -> EventData {
         return LoadingFailed{r.text(r.params(), "requestId", "requestId"),
                              r.text(r.params(), "errorText", "errorText"),
                              r.flag(r.params(), "canceled", "canceled")};
       }},
      {"Network.responseReceived",
       [](Reader& r) -> EventData {
         return ResponseReceived{r.text(r.params(), "requestId", "requestId")};
       }},
      {"Runtime.executionContextCreated",
       [](Reader& r) -> EventData {
         ExecutionContextCreated e;
         if (const json* c = r.object(r.params(), "context", "context")) {
           e.id = r.integer(*c, "id", "context.id");
           // Looked up directly, not through the reader, because auxData of any JSON type is
           // accepted here and kept as it came. Null is treated as absent. `c` is known to be an
           // object, since r.object returns nothing else.
           auto aux = c->find("auxData");
           if (aux != c->end() && !aux->is_null()) e.aux_data = *aux;
         }
         return e;
       }},
      {"Runtime.executionContextDestroyed",
       [](Reader& r) -> EventData {
         return ExecutionContextDestroyed{
             r.integer(r.params(), "executionContextId", "executionContextId")};
       }},
      {"Runtime.executionContextsCleared",
       [](Reader&) -> EventData { return ExecutionContextsCleared{}; }},
      {"DOM.documentUpdated", [](Reader&) -> EventData { return DocumentUpdated{}; }},
      {"DOM.setChildNodes",
       [](Reader& r) -> EventData {
         return SetChildNodes{r.integer(r.params(), "parentId", "parentId"),
                              r.nodes(r.params(), "nodes", "nodes")};
       }},
      {"DOM.childNodeInserted",
       [](Reader& r) -> EventData {
         return ChildNodeInserted{r.integer(r.params(), "parentNodeId", "parentNodeId"),
                                  r.node(r.params(), "node", "node")};
       }},
      {"DOM.shadowRootPushed",
       [](Reader& r) -> EventData {
         return ShadowRootPushed{r.integer(r.params(), "hostId", "hostId"),
                                 r.node(r.params(), "root", "root")};
       }},
      {"DOM.pseudoElementAdded",
       [](Reader& r) -> EventData {
         return PseudoElementAdded{r.integer(r.params(), "parentId", "parentId"),
                                   r.node(r.params(), "pseudoElement", "pseudoElement")};
       }},
      {"DOM.childNodeRemoved",
       [](Reader& r) -> EventData {
         return ChildNodeRemoved{r.integer(r.params(), "parentNodeId", "parentNodeId"),
                                 r.integer(r.params(), "nodeId", "nodeId")};
       }},
      {"DOM.shadowRootPopped",
       [](Reader& r) -> EventData {
         return ShadowRootPopped{r.integer(r.params(), "hostId", "hostId"),
                                 r.integer(r.params(), "rootId", "rootId")};
       }},
      {"DOM.pseudoElementRemoved",
       [](Reader& r) -> EventData {
         return PseudoElementRemoved{r.integer(r.params(), "parentId", "parentId"),
                                     r.integer(r.params(), "pseudoElementId", "pseudoElementId")};
       }},
      {"DOM.attributeModified",
       [](Reader& r) -> EventData { return NodeTouched{r.integer(r.params(), "nodeId", "nodeId")}; }},
      {"DOM.attributeRemoved",
       [](Reader& r) -> EventData { return NodeTouched{r.integer(r.params(), "nodeId", "nodeId")}; }},
      {"DOM.characterDataModified",
       [](Reader& r) -> EventData { return NodeTouched{r.integer(r.params(), "nodeId", "nodeId")}; }},
      {"DOM.childNodeCountUpdated",
       [](Reader& r) -> EventData { return NodeTouched{r.integer(r.params(), "nodeId", "nodeId")}; }},
      {"DOM.scrollableFlagUpdated",
       [](Reader& r) -> EventData { return NodeTouched{r.integer(r.params(), "nodeId", "nodeId")}; }},
      {"DOM.distributedNodesUpdated",
       [](Reader& r) -> EventData {
         // This event carries its node under another key, but fills the same NodeTouched as the
         // events above.
         return NodeTouched{r.integer(r.params(), "insertionPointId", "insertionPointId")};
       }},
      {"DOM.inlineStyleInvalidated",
       [](Reader& r) -> EventData {
         const json& p = r.params();
         auto ids = p.is_object() ? p.find("nodeIds") : p.end();
         if (!p.is_object() || ids == p.end() || ids->is_null()) return NodeTouched{0};
         if (!ids->is_array()) {
           r.integer(p, "nodeIds", "nodeIds");  // records the mismatch
           return NodeTouched{0};
         }
         if (ids->empty()) return NodeTouched{0};
         if (!(*ids)[0].is_number_integer()) {
           // Reader::integer looks members up by key, so the array element is wrapped in a
           // temporary object to get the usual error text. {"nodeIds":["a"]} is reported as a
           // string in field DOM.inlineStyleInvalidated.nodeIds, of type int64.
           json first = json::object({{"first", (*ids)[0]}});
           r.integer(first, "first", "nodeIds");
           return NodeTouched{0};
         }
         // NodeTouched has room for one id, so [4, 9] gives 4; the full list is still in
         // Event::params.
         return NodeTouched{(*ids)[0].get<std::int64_t>()};
       }},
  };
  return table;
}

}  // namespace

// Names are compared byte by byte, so case counts. The list has to be in that same order, or the
// search can miss a name that is in it.
bool is_known_event(std::string_view method) {
  // The generated list is sorted, so a binary search does.
  return std::binary_search(kKnownEvents.begin(), kKnownEvents.end(), method,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// Without a dot, find gives npos and substr then returns the whole name. The result is a view into
// the argument's characters and must not outlive them.
std::string_view domain_of(std::string_view method) {
  return method.substr(0, method.find('.'));
}

namespace {

// Whether `message` is an event whose parameters (params, else result) can
// be decoded.
core::Status check_params(const core::Message& message) {
  if (!is_known_event(message.method)) {
    return core::fail("unknown command or event " + core::quote(message.method));
  }
  // The result is used only when params is absent. A params that is present but holds JSON null is
  // still chosen, and fails the object check below.
  const std::optional<nlohmann::json>& raw = message.params ? message.params : message.result;
  if (!raw) return core::fail("msg missing params or result");
  // Reader treats a non-object as having no members, so without this check parameters of [] would
  // decode as an event with every member at zero.
  if (!raw->is_object()) {
    return core::fail("json: cannot unmarshal " + std::string(raw->type_name()) +
                      " into the parameters of " + message.method);
  }
  return {};
}

core::Result<Event> decode_data(Event event) {
  auto decoder = decoders().find(event.method);
  if (decoder != decoders().end()) {
    Reader reader(event.method, event.params);
    // The reader refers to event.method and event.params. Only event.data is assigned here, so
    // those references stay valid throughout the decoding.
    event.data = decoder->second(reader);
    if (reader.error()) return core::fail(*reader.error());
  }
  return event;
}

}  // namespace

core::Result<Event> decode_event(const core::Message& message) {
  if (core::Status ok = check_params(message); !ok) return core::fail(ok.error());
  // check_params has shown that one of the two is present, so with params absent the result can be
  // dereferenced.
  return decode_data(Event{message.method, message.params ? *message.params : *message.result,
                           std::monostate{}});
}

core::Result<Event> decode_event(core::Message&& message) {
  // Checked before anything is moved, so a message refused here is left intact for the caller. One
  // that fails later, in decode_data, has already given up its method and parameters.
  if (core::Status ok = check_params(message); !ok) return core::fail(ok.error());
  // Moved, not copied: the parameters may be a large part of the page
  // (DOM.setChildNodes).
  nlohmann::json params = std::move(message.params ? *message.params : *message.result);
  return decode_data(Event{std::move(message.method), std::move(params), std::monostate{}});
}

}  // namespace browser::contract
