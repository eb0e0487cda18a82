#include "browser/page_state/page_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace browser::page_state {
namespace {

using nlohmann::json;

// Ids as the browser reported them in a recorded read job: the page's target
// id is also its main frame id.
constexpr const char* kTarget = "B95452FD8279CBD034728577AB6584B1";
// Differs from kTarget so that a case can tell a second top-level frame from the page's first one.
constexpr const char* kOtherTop = "5A0C1E8E2F7D4B39A1C6D0E7F8A9B0C1";
constexpr const char* kChild = "C0FFEE00C0FFEE00C0FFEE00C0FFEE00";

// --- Events as the browser words them -------------------------------------

contract::Event decode(const std::string& text) {
  // Malformed JSON or a missing method throws here, so a typing error in a case shows up as an
  // exception and not as a wrong state.
  json raw = json::parse(text);
  core::Message message;
  message.method = raw["method"].get<std::string>();
  message.params = raw["params"];
  auto event = contract::decode_event(message);
  // ASSERT_TRUE cannot be used in a function that returns a value. The failure is recorded with
  // the event's text, and the default event returned below lets the sequence go on.
  EXPECT_TRUE(event.has_value()) << text << ": " << (event ? "" : event.error().text());
  return event ? *event : contract::Event{};
}

// params is spliced in as raw JSON, not quoted, so it must already be valid JSON text. For
// example, event("DOM.documentUpdated", "{}") gives {"method":"DOM.documentUpdated","params":{}}.
std::string event(const std::string& method, const std::string& params) {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

// Without a parent_id the parentId member is left out altogether, which is what makes the
// navigation a top-level one. The parent fragment brings its own trailing comma, because loaderId
// follows it.
std::string navigated(const std::string& frame_id, const std::string& parent_id = "") {
  std::string parent = parent_id.empty() ? "" : R"("parentId":")" + parent_id + R"(",)";
  return event("Page.frameNavigated",
               R"({"frame":{"id":")" + frame_id + R"(",)" + parent +
                   R"("loaderId":"C255E4F3D7289CCDEF97984DEB40E433","url":"http://127.0.0.1:42193/wallbox",)"
                   R"("securityOrigin":"http://127.0.0.1:42193","mimeType":"text/html"},"type":"Navigation"})");
}

// The frame id is the only parameter sent, also for Page.frameAttached, so that event names no
// parent here.
std::string frame_event(const std::string& method, const std::string& frame_id) {
  return event(method, R"({"frameId":")" + frame_id + R"("})");
}

// aux_data is the JSON text of the member, or empty to leave it out.
std::string context_created(std::int64_t id, const std::string& aux_data) {
  // The leading comma belongs to the optional part, so leaving it out still gives valid JSON. An
  // empty aux_data drops the member, while the text "null" sends it with a null value; the cases
  // use both.
  std::string aux = aux_data.empty() ? "" : R"(,"auxData":)" + aux_data;
  return event("Runtime.executionContextCreated",
               R"({"context":{"id":)" + std::to_string(id) +
                   R"(,"origin":"http://127.0.0.1:42193","name":"","uniqueId":"-41416.-85995")" + aux +
                   "}}");
}

// The context id comes first and the frame second. Using the same id for two frames is allowed and
// is how the shared-context case is built.
std::string default_context(std::int64_t id, const std::string& frame_id) {
  return context_created(id, R"({"isDefault":true,"type":"default","frameId":")" + frame_id + R"("})");
}

std::string context_destroyed(std::int64_t id) {
  return event("Runtime.executionContextDestroyed",
               R"({"executionContextId":)" + std::to_string(id) + "}");
}

const std::string kContextsCleared = event("Runtime.executionContextsCleared", "{}");
// Carries no nodes itself: they come from the fetch it sets off. With a top-level record present
// each one uses up one scripted reply, so a case lists as many replies as it has such events.
const std::string kDocumentUpdated = event("DOM.documentUpdated", "{}");

// The reply to DOM.getDocument: #document -> [doctype, HTML -> [HEAD, BODY]]
// with ids first..first+4, as the browser gives it without a depth.
json document_reply(std::int64_t first) {
  // With first = 6 the ids are #document 6, doctype 7, HTML 8, HEAD 9 and BODY 10. That is the
  // numbering kBodyChildren needs, since it hangs its nodes under parent 10; after
  // document_reply(1) the BODY is 5 and the same event finds no parent.
  auto id = [first](int n) { return first + n; };
  return json{{"root",
               {{"nodeId", id(0)},
                {"nodeType", 9},
                {"nodeName", "#document"},
                {"childNodeCount", 2},
                {"children",
                 json::array(
                     {{{"nodeId", id(1)}, {"parentId", id(0)}, {"nodeType", 10}, {"nodeName", "html"}},
                      {{"nodeId", id(2)},
                       {"parentId", id(0)},
                       {"nodeType", 1},
                       {"nodeName", "HTML"},
                       {"children",
                        json::array({{{"nodeId", id(3)}, {"parentId", id(2)}, {"nodeName", "HEAD"}},
                                     {{"nodeId", id(4)}, {"parentId", id(2)}, {"nodeName", "BODY"}}})}}})},
                {"documentURL", "http://127.0.0.1:42193/wallbox"}}}};
}

// What DOM.getSearchResults pushes for the button: BODY's children, then
// the app DIV's (recorded with BODY = 10).
const std::string kBodyChildren = event("DOM.setChildNodes", R"({"parentId":10,"nodes":[
  {"nodeId":11,"parentId":10,"nodeType":1,"nodeName":"DIV","childNodeCount":7,"attributes":["id","app"]},
  {"nodeId":12,"parentId":10,"nodeType":1,"nodeName":"SCRIPT","childNodeCount":1,
   "children":[{"nodeId":13,"parentId":12,"nodeType":3,"nodeName":"#text","nodeValue":"\\nsetTimeout"}]}]})");
// Must come after kBodyChildren, which brings in the parent node 11. The ids 16 and 17 are not
// sent, so a case can use 16 as an id that must stay unknown.
const std::string kAppChildren = event("DOM.setChildNodes", R"({"parentId":11,"nodes":[
  {"nodeId":14,"parentId":11,"nodeType":1,"nodeName":"P","childNodeCount":1,
   "children":[{"nodeId":15,"parentId":14,"nodeType":3,"nodeName":"#text","nodeValue":"Status: Connected"}]},
  {"nodeId":18,"parentId":11,"nodeType":1,"nodeName":"BUTTON","childNodeCount":1,"attributes":[]}]})");

// --- Fixture ----------------------------------------------------------------

// Answers DOM.getDocument from a script, one reply per call, and counts calls.
struct ScriptedFetch {
  // Taken from the front, so they are listed in the order of the fetches.
  std::deque<core::Result<json>> replies;
  int calls = 0;

  core::Result<json> operator()() {
    // Counted before the queue is looked at, so a call without a scripted reply still shows in the
    // count.
    ++calls;
    // Taking the front of an empty deque is undefined behaviour. Returning an error makes a
    // surplus fetch visible instead: PageState reports it like other failed fetches, and the
    // message then breaks the comparison of the log.
    if (replies.empty()) return core::fail("no reply scripted");
    core::Result<json> reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
};

// Collects the messages of the log lines written while it lives, without
// their time stamps.
class CapturedLog {
 public:
  CapturedLog()
      : sink_([this](std::string_view line) {
          // Guards messages_ between the sink callback and a call of messages().
          std::lock_guard lock(mu_);
          // "2025/04/18 17:13:30 " is 20 bytes; every line ends in "\n".
          EXPECT_GT(line.size(), 21u);
          EXPECT_EQ(line.back(), '\n');
          // The length leaves out the 20-byte stamp and the final newline. A line of the stamp
          // plus "ERROR: x\n" has 29 bytes, so 29 - 21 = 8 bytes are kept from offset 20, which is
          // "ERROR: x".
          messages_.emplace_back(line.substr(20, line.size() - 21));
        }) {}
  // Returns a copy made under the lock, so the caller compares a list that later log lines cannot
  // change.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the
  // callback's mutex and list exist before the sink does and outlive it.
  core::log::ScopedSink sink_;
};

// --- Rules as a table of event sequences ------------------------------------

// The state expected after a sequence; built with the verbs below so that a
// case names only what it is about.
struct Expected {
  // Starts as the target id because PageState reports that id until a top-level navigation names
  // another frame.
  std::string top_id = kTarget;
  std::int64_t ready_context = 0;  // 0: top_frame_state not ready
  std::vector<std::string> frames;
  std::vector<std::string> no_frames;
  std::map<std::string, std::int64_t> contexts;  // 0: no entry
  // A frame listed here or in absent must also have a record; the test stops if it has none.
  std::map<std::string, std::vector<std::int64_t>> present;
  std::map<std::string, std::vector<std::int64_t>> absent;
  std::vector<std::string> logs;  // exact messages, in order; none unless listed
  int fetch_calls = -1;           // -1: not checked

  // The comma operator performs the change and then yields *this, so the verbs can be chained. The
  // verbs below work the same way.
  Expected& top(std::string id) { return top_id = std::move(id), *this; }
  Expected& ready(std::int64_t context) { return ready_context = context, *this; }
  Expected& frame(std::string id) { return frames.push_back(std::move(id)), *this; }
  Expected& no_frame(std::string id) { return no_frames.push_back(std::move(id)), *this; }
  // An id of 0 is a real check, not a default: it demands that the frame has no context.
  Expected& context(const std::string& frame_id, std::int64_t id) {
    return contexts[frame_id] = id, *this;
  }
  // Sets the whole list for the frame; a second call for the same frame replaces the first one, so
  // all ids go into one call.
  Expected& nodes(const std::string& frame_id, std::vector<std::int64_t> ids) {
    return present[frame_id] = std::move(ids), *this;
  }
  Expected& no_nodes(const std::string& frame_id, std::vector<std::int64_t> ids) {
    return absent[frame_id] = std::move(ids), *this;
  }
  Expected& log(std::string message) { return logs.push_back(std::move(message)), *this; }
  // A case that must not fetch has to say fetches(0), as leaving the verb out skips the check of
  // the count.
  Expected& fetches(int calls) { return fetch_calls = calls, *this; }
};

// The chained verbs return a reference to this temporary. That is fine inside an initializer,
// which copies it before the full expression ends, but such a reference must not be kept.
Expected want() { return Expected{}; }

// The entries are filled by position, so the order of these members is part of how the table is
// written.
struct Case {
  const char* name;
  std::vector<std::string> events;
  std::vector<core::Result<json>> replies;  // DOM.getDocument replies, in order
  Expected want;
};

// Entries do not depend on each other, but the order of events inside one is the point of it. Some
// rules are easy to break: a top-level navigation drops the nodes but keeps the context id,
// removing a node takes only that node, and a failed fetch leaves no document from the earlier
// one. A cancelled or timed-out fetch logs nothing, while other failures are logged.
std::vector<Case> cases() {
  // A std::string, because joining a string literal with the plain pointer kTarget would not
  // compile.
  const std::string top = kTarget;
  // The recorded load, traced: the first fetch gives nodes 1 to 5, and the second replaces them
  // with 6 to 10, so 1 to 5 must be gone. kBodyChildren then finds its parent 10 and adds 11, 12
  // and the nested 13. kAppChildren finds 11 and adds 14, 15 and 18. Nothing sends 16.
  return {
      {"nothing known before the first navigation", {}, {}, want().no_frame(top).fetches(0)},
      {"DOM events before any record are dropped silently",
       {kBodyChildren, event("DOM.attributeModified", R"({"nodeId":5,"name":"class","value":"x"})")},
       {},
       want().no_frame(top)},
      {"the recorded load: two fetches renumber, pushed nodes follow",
       {frame_event("Page.frameStartedLoading", top), kContextsCleared, kContextsCleared,
        navigated(top), kDocumentUpdated, default_context(2, top), kDocumentUpdated,
        event("DOM.scrollableFlagUpdated", R"({"nodeId":1,"isScrollable":true})"), kBodyChildren,
        kAppChildren, frame_event("Page.frameStoppedLoading", top)},
       {document_reply(1), document_reply(6)},
       want()
           .ready(2)
           .context(top, 2)
           .nodes(top, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18})
           .no_nodes(top, {1, 2, 3, 4, 5, 16})
           .fetches(2)},
      {"not ready without a context",
       {navigated(top), kDocumentUpdated},
       {document_reply(1)},
       want().nodes(top, {1, 2, 3, 4, 5})},
      {"not ready before the document is fetched",
       {navigated(top), default_context(2, top)},
       {},
       want().frame(top).context(top, 2).fetches(0)},
      {"a child frame's navigation keeps the top-level frame",
       {navigated(top), default_context(1, top), kDocumentUpdated, navigated(kChild, top),
        default_context(3, kChild)},
       {document_reply(1)},
       want().ready(1).frame(kChild).context(top, 1).context(kChild, 3).nodes(top, {1, 5})},
      {"a new top-level frame takes the DOM events",
       {navigated(top), default_context(1, top), kDocumentUpdated, navigated(kOtherTop),
        // BODY of the old document: that record is no longer the target.
        event("DOM.setChildNodes", R"({"parentId":5,"nodes":[{"nodeId":30,"parentId":5}]})"),
        kDocumentUpdated, kBodyChildren},
       {document_reply(1), document_reply(6)},
       want()
           .top(kOtherTop)
           .context(top, 1)
           .context(kOtherTop, 0)
           .nodes(top, {1, 5})
           .no_nodes(top, {30, 11})
           .nodes(kOtherTop, {6, 10, 11, 12, 13})
           .no_nodes(kOtherTop, {1, 30})},
      {"a top-level navigation drops the fetched document",
       {navigated(top), default_context(1, top), kDocumentUpdated, navigated(top)},
       {document_reply(1)},
       want().context(top, 1).no_nodes(top, {1, 5})},
      {"loading events only add missing records",
       {navigated(top), kDocumentUpdated, frame_event("Page.frameStartedLoading", top),
        frame_event("Page.frameAttached", kChild), frame_event("Page.frameDetached", "D1"),
        frame_event("Page.frameStoppedLoading", "S1")},
       {document_reply(1)},
       want().frame(kChild).frame("D1").frame("S1").nodes(top, {1, 5})},
      {"the context created last for a frame wins",
       {navigated(top), kDocumentUpdated, default_context(1, top),
        context_created(2, R"({"isDefault":false,"type":"isolated","frameId":")" + top + R"("})")},
       {document_reply(1)},
       want().ready(2).context(top, 2)},
      {"a destroyed context id shared by two frames leaves both",
       {navigated(top), kDocumentUpdated, default_context(7, top), default_context(7, kChild),
        default_context(8, "F3"), context_destroyed(7)},
       {document_reply(1)},
       want().context(top, 0).context(kChild, 0).context("F3", 8)},
      {"destroying an unknown context changes nothing",
       {navigated(top), kDocumentUpdated, default_context(7, top), context_destroyed(9)},
       {document_reply(1)},
       want().ready(7).context(top, 7)},
      {"cleared contexts make the page not ready",
       {navigated(top), kDocumentUpdated, default_context(1, top), default_context(2, kChild),
        kContextsCleared},
       {document_reply(1)},
       want().context(top, 0).context(kChild, 0).nodes(top, {1, 5})},
      {"a context after clearing makes it ready again",
       {navigated(top), kDocumentUpdated, default_context(1, top), kContextsCleared,
        default_context(2, top)},
       {document_reply(1)},
       want().ready(2)},
      {"contexts without a frame id change nothing",
       {navigated(top), kDocumentUpdated, default_context(1, top), context_created(4, ""),
        context_created(5, "null"), context_created(6, "{}"),
        context_created(7, R"({"isDefault":true,"type":"default","frameId":""})"),
        context_created(8, R"({"type":"default","frameId":null})")},
       {document_reply(1)},
       want().ready(1).context(top, 1).context("", 0)},
      {"an unreadable auxData is reported and ignored",
       {navigated(top), kDocumentUpdated, default_context(1, top),
        context_created(2, R"({"isDefault":true,"frameId":42})"),
        context_created(3, R"(["B95452FD8279CBD034728577AB6584B1"])"), context_created(4, R"("x\ty")")},
       {document_reply(1)},
       want()
           .ready(1)
           .log(R"(ERROR: could not decode executionContextCreated auxData "{\"frameId\":42,\"isDefault\":true}": json: cannot unmarshal number into field Runtime.executionContextCreated.context.auxData.frameId of type string)")
           .log(R"(ERROR: could not decode executionContextCreated auxData "[\"B95452FD8279CBD034728577AB6584B1\"]": json: cannot unmarshal array into field Runtime.executionContextCreated.context.auxData of type object)")
           .log(R"(ERROR: could not decode executionContextCreated auxData "\"x\\ty\"": json: cannot unmarshal string into field Runtime.executionContextCreated.context.auxData of type object)")},
      {"removing a node keeps the nodes below it",
       {navigated(top), kDocumentUpdated,
        event("DOM.childNodeRemoved", R"({"parentNodeId":1,"nodeId":3})")},
       {document_reply(1)},
       want().nodes(top, {1, 2, 4, 5}).no_nodes(top, {3})},
      {"events for unknown nodes are dropped",
       {navigated(top), kDocumentUpdated,
        event("DOM.setChildNodes", R"({"parentId":99,"nodes":[{"nodeId":50}]})"),
        event("DOM.childNodeInserted", R"({"parentNodeId":99,"previousNodeId":0,"node":{"nodeId":51}})"),
        event("DOM.shadowRootPushed", R"({"hostId":99,"root":{"nodeId":52}})"),
        event("DOM.pseudoElementAdded", R"({"parentId":99,"pseudoElement":{"nodeId":53}})"),
        event("DOM.childNodeRemoved", R"({"parentNodeId":99,"nodeId":5})"),
        event("DOM.shadowRootPopped", R"({"hostId":99,"rootId":4})"),
        event("DOM.pseudoElementRemoved", R"({"parentId":99,"pseudoElementId":3})")},
       {document_reply(1)},
       want().nodes(top, {1, 2, 3, 4, 5}).no_nodes(top, {50, 51, 52, 53})},
      {"events before the document is fetched are dropped",
       {navigated(top), kBodyChildren,
        event("DOM.childNodeInserted", R"({"parentNodeId":0,"previousNodeId":0,"node":{"nodeId":51}})")},
       {},
       want().no_nodes(top, {0, 11, 12, 51})},
      {"added nodes bring every nested node",
       {navigated(top), kDocumentUpdated,
        event("DOM.childNodeInserted", R"({"parentNodeId":5,"previousNodeId":0,"node":
          {"nodeId":20,"nodeName":"DIV",
           "children":[{"nodeId":21,"children":[{"nodeId":22}]}],
           "shadowRoots":[{"nodeId":23,"shadowRootType":"open","children":[{"nodeId":24}]}],
           "pseudoElements":[{"nodeId":25,"pseudoType":"before"}],
           "contentDocument":{"nodeId":26,"nodeName":"#document","children":[{"nodeId":27}]},
           "templateContent":{"nodeId":28,"children":[{"nodeId":29}]}}})"),
        event("DOM.shadowRootPushed", R"({"hostId":20,"root":{"nodeId":40,"children":[{"nodeId":41}]}})"),
        event("DOM.pseudoElementAdded", R"({"parentId":20,"pseudoElement":{"nodeId":42}})")},
       {document_reply(1)},
       want().nodes(top, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 40, 41, 42})},
      {"popped shadow roots and removed pseudo-elements go alone",
       {navigated(top), kDocumentUpdated,
        event("DOM.shadowRootPushed", R"({"hostId":5,"root":{"nodeId":40,"children":[{"nodeId":41}]}})"),
        event("DOM.pseudoElementAdded", R"({"parentId":5,"pseudoElement":{"nodeId":42}})"),
        event("DOM.shadowRootPopped", R"({"hostId":5,"rootId":40})"),
        event("DOM.pseudoElementRemoved", R"({"parentId":5,"pseudoElementId":42})")},
       {document_reply(1)},
       want().nodes(top, {5, 41}).no_nodes(top, {40, 42})},
      {"events that only touch a node change nothing",
       {navigated(top), kDocumentUpdated,
        event("DOM.attributeModified", R"({"nodeId":5,"name":"class","value":"x"})"),
        event("DOM.attributeRemoved", R"({"nodeId":5,"name":"class"})"),
        event("DOM.characterDataModified", R"({"nodeId":4,"characterData":"x"})"),
        event("DOM.childNodeCountUpdated", R"({"nodeId":5,"childNodeCount":3})"),
        event("DOM.distributedNodesUpdated", R"({"insertionPointId":5,"distributedNodes":[]})"),
        event("DOM.inlineStyleInvalidated", R"({"nodeIds":[5,4]})"),
        event("DOM.inlineStyleInvalidated", R"({"nodeIds":[]})")},
       {document_reply(1)},
       want().nodes(top, {1, 2, 3, 4, 5})},
      {"a DOM event without a rule is named and ignored",
       {navigated(top), kDocumentUpdated, event("DOM.topLayerElementsUpdated", "{}")},
       {document_reply(1)},
       want().nodes(top, {1, 2, 3, 4, 5}).log("ERROR: unhandled node event DOM.topLayerElementsUpdated")},
      {"documentUpdated without a top-level record fetches nothing",
       {navigated(kChild, top), kDocumentUpdated},
       {},
       want()
           .no_frame(top)
           .log("ERROR: received DOM.documentUpdated when there's no top-level frame")
           .fetches(0)},
      {"a fetch ended with the page scope is silent and leaves no document",
       {navigated(top), default_context(1, top), kDocumentUpdated, kDocumentUpdated},
       {document_reply(1), core::fail(core::Error::canceled())},
       want().context(top, 1).no_nodes(top, {1, 2, 3, 4, 5}).fetches(2)},
      {"a fetch ended by the job's time bound is silent too",
       {navigated(top), default_context(1, top), kDocumentUpdated, kDocumentUpdated},
       {document_reply(1),
        core::fail(core::Error("job timed out after 10s", core::ErrorKind::kDeadlineExceeded))},
       want().context(top, 1).no_nodes(top, {1, 2, 3, 4, 5}).fetches(2)},
      {"a failed fetch is reported and leaves no document",
       {navigated(top), default_context(1, top), kDocumentUpdated, kDocumentUpdated},
       {document_reply(1), core::fail(core::Error::protocol(-32000, "Not attached to an active page"))},
       want()
           .no_nodes(top, {1, 5})
           .log("ERROR: could not retrieve document root for " + top +
                ": Not attached to an active page (-32000)")
           .fetches(2)},
      {"a reply without a root is reported",
       {navigated(top), default_context(1, top), kDocumentUpdated},
       {json::object()},
       want().no_nodes(top, {1}).log("ERROR: could not retrieve document root for " + top +
                                     ": DOM.getDocument reply has no root node")},
      {"the next documentUpdated recovers from a failed fetch",
       {navigated(top), default_context(1, top), kDocumentUpdated, kDocumentUpdated},
       {core::fail("websocket: close sent"), document_reply(6)},
       want().ready(1).nodes(top, {6, 10}).log("ERROR: could not retrieve document root for " + top +
                                               ": websocket: close sent")},
  };
}

TEST(PageStateRules, EventSequences) {
  for (const Case& c : cases()) {
    // Adds the case name to each failure reported in this pass of the loop, including those from
    // decode.
    SCOPED_TRACE(c.name);
    // std::function keeps its own copy of the callable. Sharing the script through a pointer
    // leaves one queue and one counter, which the checks at the end can read.
    auto fetch = std::make_shared<ScriptedFetch>();
    for (const auto& reply : c.replies) fetch->replies.push_back(reply);
    PageState state(kTarget, [fetch] { return (*fetch)(); });
    // Created after the state, so only lines written from here on are compared.
    CapturedLog log;
    // The test thread plays the state task. apply returns only after the fetch it may have
    // started, so the state is final once the loop ends.
    for (const std::string& text : c.events) state.apply(decode(text));

    const Expected& want = c.want;
    EXPECT_EQ(state.top_frame_id(), want.top_id);
    std::optional<TopFrame> ready = state.top_frame_state();
    // Zero is free to mean "not ready", since a ready frame needs a non-zero context id.
    if (want.ready_context == 0) {
      EXPECT_FALSE(ready.has_value());
    } else if (ready.has_value()) {
      EXPECT_EQ(ready->context_id, want.ready_context);
      // The next lines dereference the pointer, so a null must stop here; that also ends the test
      // for the cases after this one.
      ASSERT_NE(ready->frame, nullptr);
      EXPECT_EQ(ready->frame->id(), want.top_id);
      // Compares pointers, not ids: the reader must hand out the record now in the table, not one
      // that a navigation replaced.
      EXPECT_EQ(ready->frame, state.frame(want.top_id));
      EXPECT_TRUE(ready->frame->document_root().has_value());
    } else {
      // Records the failure without returning, so the other checks of this case and all later
      // cases still run.
      ADD_FAILURE() << "top_frame_state not ready";
    }
    for (const std::string& id : want.frames) EXPECT_NE(state.frame(id), nullptr) << id;
    for (const std::string& id : want.no_frames) EXPECT_EQ(state.frame(id), nullptr) << id;
    for (const auto& [frame_id, context] : want.contexts) {
      EXPECT_EQ(state.context_id(frame_id), context) << frame_id;
    }
    for (const auto& [frame_id, ids] : want.present) {
      auto record = state.frame(frame_id);
      ASSERT_NE(record, nullptr) << frame_id;
      EXPECT_TRUE(record->has_all_nodes(ids)) << frame_id;
      // Repeats the lookup one id at a time so that a failure names the missing node.
      for (std::int64_t id : ids) EXPECT_TRUE(record->has_all_nodes({id})) << frame_id << " " << id;
    }
    for (const auto& [frame_id, ids] : want.absent) {
      auto record = state.frame(frame_id);
      ASSERT_NE(record, nullptr) << frame_id;
      // Ids are looked up singly because false for a whole list proves only that one of them is
      // missing. If 5 were gone but 1 still there, {1, 5} would be false as well.
      for (std::int64_t id : ids) EXPECT_FALSE(record->has_all_nodes({id})) << frame_id << " " << id;
    }
    // Compares exact text and order. A case without log() therefore demands silence, which is how
    // silently dropped events and cancelled fetches are checked.
    EXPECT_EQ(log.messages(), want.logs);
    if (want.fetch_calls >= 0) {
      EXPECT_EQ(fetch->calls, want.fetch_calls);
    }
    // A reply still in the queue means that an expected fetch did not take place. This catches too
    // few fetches even in cases that do not check the count.
    EXPECT_TRUE(fetch->replies.empty()) << "replies left unused";
  }
}

// The reply fills the table with 1 to 5. {5, 1} is found because order does not matter, {5, 18}
// fails on 18 alone, and the empty list is true by rule.
TEST(PageStateRules, NodeLookupNeedsEveryId) {
  auto fetch = std::make_shared<ScriptedFetch>();
  fetch->replies.push_back(document_reply(1));
  PageState state(kTarget, [fetch] { return (*fetch)(); });
  state.apply(decode(navigated(kTarget)));
  state.apply(decode(kDocumentUpdated));
  auto record = state.frame(kTarget);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->has_all_nodes({}));
  EXPECT_TRUE(record->has_all_nodes({5, 1}));
  EXPECT_FALSE(record->has_all_nodes({5, 18}));
  // Counts nested nodes too: #document, doctype, HTML, HEAD and BODY.
  EXPECT_EQ(record->node_count(), 5u);
  // The stored root is the node itself, without the reply's "root" wrapper, so nodeName can be
  // read directly.
  auto root = record->document_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)["nodeName"], "#document");
}

// --- The document fetch against concurrent readers ---------------------------

// A one-shot flag to wait for with a generous deadline (never a sleep).
class Flag {
 public:
  // The flag is set under the lock so that a waiter cannot miss it between its test and its sleep.
  // The notification comes after the unlock, so a woken waiter can take the mutex at once.
  void raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // The predicate copes with spurious wake-ups and with a raise that came before the wait. Returns
  // false when the deadline passes with the flag still down.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The state task is blocked in DOM.getDocument (the frame lock held for
// writing); readers that come meanwhile must wait and then see the new
// document, never the emptied table.
TEST(PageStateFetch, ReadersDuringTheFetchWaitForTheNewDocument) {
  // The flags are declared before the state and the threads that refer to them. Each jthread joins
  // when it is destroyed, so if an ASSERT leaves the test early, the threads end before the things
  // they use.
  Flag fetch_started;
  Flag release_fetch;
  // Atomic because the first fetch runs on the test thread and the second on state_task.
  std::atomic<int> calls{0};
  PageState state(kTarget, [&]() -> core::Result<json> {
    // fetch_add returns the old value, so only the first call sees 0. It supplies nodes 1 to 5
    // without blocking; the later call announces itself and waits.
    if (calls.fetch_add(1) == 0) return document_reply(1);
    fetch_started.raise();
    // The wait is bounded, so a test that stopped before raising the flag ends with a failed fetch
    // and does not hang.
    if (!release_fetch.wait()) return core::fail("test gave up waiting");
    return document_reply(6);
  });
  state.apply(decode(navigated(kTarget)));
  state.apply(decode(default_context(2, kTarget)));
  state.apply(decode(kDocumentUpdated));
  // A document update refills the same record, so this pointer, taken before the second fetch,
  // must show the new nodes too.
  std::shared_ptr<FrameRecord> record = state.frame(kTarget);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->has_all_nodes({1, 5}));

  std::jthread state_task([&] { state.apply(decode(kDocumentUpdated)); });
  // The flag is raised inside the fetch, so from here the frame lock is known to be held for
  // writing and the old nodes are on their way out.
  ASSERT_TRUE(fetch_started.wait());

  // The frame table lock is free meanwhile: the top frame id does not wait.
  EXPECT_EQ(state.top_frame_id(), kTarget);

  Flag lookup_started;
  // Both results start with the value that fails the test, so a lookup that never stored its
  // answer cannot pass.
  std::atomic<bool> saw_new_nodes{false};
  std::atomic<bool> saw_old_nodes{true};
  std::jthread lookup([&] {
    // Shows only that the thread has got this far, not that it is already waiting for the lock.
    // The expected answers hold in either case, so the test does not depend on timing.
    lookup_started.raise();
    saw_new_nodes = record->has_all_nodes({6, 7, 8, 9, 10});
    saw_old_nodes = record->has_all_nodes({1});
  });
  Flag query_started;
  // Needs no lock or atomic: it is written by the query thread and read only after the join, which
  // orders the two.
  std::optional<TopFrame> query_result;
  std::jthread query([&] {
    query_started.raise();
    // Has to look at the document root to decide whether the page is ready, so it waits for the
    // same frame lock as the node lookup.
    query_result = state.top_frame_state();
  });
  ASSERT_TRUE(lookup_started.wait());
  ASSERT_TRUE(query_started.wait());
  release_fetch.raise();
  lookup.join();
  query.join();
  state_task.join();

  EXPECT_TRUE(saw_new_nodes);
  EXPECT_FALSE(saw_old_nodes);
  ASSERT_TRUE(query_result.has_value());
  // The context id from before the fetch is still there, since a document update does not touch
  // the contexts.
  EXPECT_EQ(query_result->context_id, 2);
  auto root = query_result->frame->document_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)["nodeId"], 6);
}

// Readers polling as the element query does while the state task applies a
// whole load; run under the thread sanitizer this checks the locking.
TEST(PageStateFetch, PollingReadersBesideTheStateTask) {
  // Each fetch takes five fresh ids: 1 to 5, then 6 to 10, then 11 to 15, so no two documents
  // share a node id.
  std::atomic<std::int64_t> next_first{1};
  PageState state(kTarget, [&]() -> core::Result<json> {
    return document_reply(next_first.fetch_add(5));
  });
  // One load fetches twice. In the first round the second document has BODY 10, so node 11 is
  // added; in later rounds parent 10 is unknown and the event is dropped.
  std::vector<std::string> load = {
      frame_event("Page.frameStartedLoading", kTarget), kContextsCleared, navigated(kTarget),
      kDocumentUpdated, default_context(2, kTarget), kDocumentUpdated,
      event("DOM.setChildNodes", R"({"parentId":10,"nodes":[{"nodeId":11}]})"),
      frame_event("Page.frameStoppedLoading", kTarget)};
  // Decoded once up front, as the same events are applied again in each round.
  std::vector<contract::Event> events;
  for (const auto& text : load) events.push_back(decode(text));

  std::atomic<bool> done{false};
  std::jthread poller([&] {
    while (!done) {
      // Often empty in the middle of a load, after the contexts are cleared or a navigation drops
      // the document. When it is set, the shared_ptr keeps the record valid even if the other
      // thread replaces it before the next calls.
      if (auto top = state.top_frame_state()) {
        (void)top->frame->has_all_nodes({11});
        (void)top->frame->node_count();
      }
      (void)state.top_frame_id();
    }
  });
  for (int round = 0; round < 50; ++round) {
    for (const auto& e : events) state.apply(e);
  }
  // Must come before the join, because the poller leaves its loop only when it sees this flag.
  done = true;
  poller.join();
  auto top = state.top_frame_state();
  ASSERT_TRUE(top.has_value());
  // 50 rounds with two fetches each make 100 fetches, so next_first ends at 1 + 100 * 5 = 501. The
  // last document therefore starts at 496, which is the id looked up here.
  EXPECT_TRUE(top->frame->has_all_nodes({next_first - 5}));
}

}  // namespace
}  // namespace browser::page_state
