/*
 * Runs LoadWait over fixed sequences of page events and checks at which event each wait finishes
 * and what it holds afterwards. Small builders shape the events as protocol JSON and pass them
 * through contract::decode_event, so a row also depends on the decoder filling the fields the
 * rules read. One table test then feeds each row to a fresh LoadWait, in order and on one thread.
 * No browser or session takes part, so the outcome depends on the events and their order, not on
 * timing.
 */
#include "browser/actions/load_wait.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/message.h"

namespace browser::actions {
namespace {

using nlohmann::json;

// Page events shaped as the installed browser sends them (members the rules
// do not read included), decoded the way the page session decodes them.
contract::Event decoded(std::string method, json params) {
  core::Message message;
  message.method = std::move(method);
  message.params = std::move(params);
  auto event = contract::decode_event(message);
  // EXPECT rather than ASSERT, since the fatal macros need a function returning void; a failed
  // decode marks the test failed and yields a default-constructed event.
  EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().text());
  return event ? *event : contract::Event{};
}

// Equal ids on the followed frame teach the loader. Different ids, as in R7 with loader L1, teach
// nothing, but once L1 is known the request is remembered as the loader's Document request,
// provided the type is Document.
contract::Event request(const std::string& request_id, const std::string& loader_id,
                        const std::string& frame_id, const std::string& type = "Document") {
  return decoded("Network.requestWillBeSent",
                 {{"requestId", request_id},
                  {"loaderId", loader_id},
                  {"documentURL", "http://127.0.0.1:8080/wallbox"},
                  {"request",
                   {{"url", "http://127.0.0.1:8080/wallbox"},
                    {"method", "GET"},
                    {"headers", {{"Upgrade-Insecure-Requests", "1"}}},
                    {"initialPriority", "VeryHigh"},
                    {"referrerPolicy", "strict-origin-when-cross-origin"}}},
                  {"timestamp", 768.2},
                  {"wallTime", 1797382261.2},
                  {"initiator", {{"type", "other"}}},
                  {"redirectHasExtraInfo", false},
                  {"type", type},
                  {"frameId", frame_id},
                  {"hasUserGesture", false}});
}

// The loader id matters only while learning; once following, init is matched by frame and name
// alone.
contract::Event lifecycle(const std::string& frame_id, const std::string& loader_id,
                          const std::string& name) {
  return decoded(
      "Page.lifecycleEvent",
      {{"frameId", frame_id}, {"loaderId", loader_id}, {"name", name}, {"timestamp", 768.235767}});
}

// There is no frame id to check, so init must already have been handled for this to finish a wait.
contract::Event load_event() { return decoded("Page.loadEventFired", {{"timestamp", 768.265512}}); }

contract::Event stopped(const std::string& frame_id) {
  return decoded("Page.frameStoppedLoading", {{"frameId", frame_id}});
}

// No rule reads this event; while learning it is merely kept, and a replay passes over it without
// effect.
contract::Event started(const std::string& frame_id) {
  return decoded("Page.frameStartedLoading", {{"frameId", frame_id}});
}

// The rules read only the frame's id and its parent; the L-any loader is never learnt from here.
contract::Event navigated(const std::string& frame_id, const std::string& parent_id = "") {
  json frame = {{"id", frame_id},
                {"loaderId", "L-any"},
                {"url", "http://127.0.0.1:8080/wallbox"},
                {"domainAndRegistry", ""},
                {"securityOrigin", "http://127.0.0.1:8080"},
                {"mimeType", "text/html"},
                {"adFrameStatus", {{"adFrameType", "none"}}},
                {"secureContextType", "Secure"},
                {"crossOriginIsolatedContextType", "NotIsolated"},
                {"gatedAPIFeatures", json::array()}};
  // Leaving the member out marks a top-level frame, the one kind that can move the followed frame.
  if (!parent_id.empty()) frame["parentId"] = parent_id;
  return decoded("Page.frameNavigated", {{"frame", frame}, {"type", "Navigation"}});
}

// The frame id has no influence: while learning, this event from a child frame finishes the wait
// as well.
contract::Event within_document(const std::string& frame_id) {
  return decoded("Page.navigatedWithinDocument", {{"frameId", frame_id},
                                                  {"url", "http://127.0.0.1:8080/wallbox#second"},
                                                  {"navigationType", "fragment"}});
}

contract::Event failed(const std::string& request_id, const std::string& error_text,
                       bool canceled) {
  return decoded("Network.loadingFailed", {{"requestId", request_id},
                                           {"timestamp", 809.036511},
                                           {"type", "Document"},
                                           {"errorText", error_text},
                                           {"canceled", canceled}});
}

// Names a loader, yet teaches none: learning takes it only from a request or init.
contract::Event response(const std::string& request_id, const std::string& loader_id) {
  return decoded("Network.responseReceived",
                 {{"requestId", request_id},
                  {"loaderId", loader_id},
                  {"timestamp", 768.21563},
                  {"type", "Document"},
                  {"response", {{"url", "http://127.0.0.1:8080/wallbox"}, {"status", 200}}}});
}

contract::Event contexts_cleared() {
  return decoded("Runtime.executionContextsCleared", json::object());
}

// Lies outside the range of event indices, so it cannot be mistaken for a finish at the first
// event, index 0.
constexpr int kNever = -1;

struct Case {
  const char* name;
  std::vector<contract::Event> events;
  int finishes_at;      // index of the event at which the wait finishes, or kNever
  std::string failure;  // expected load_failure text; empty for none
  std::string loader_id;
  // Differs from the constructor's TOP only where a top-level frameNavigated came before the
  // loader was known.
  std::string top_frame_id = "TOP";
};

TEST(LoadWait, FollowsTheRulesOverEventSequences) {
  // In the R7 row the ids differ, so the request is only kept; init at index 2 names L1, the
  // replay then remembers R7 as the Document request, and the canceled failure at 3 finishes the
  // wait. In the NEW row the followed frame moves at index 0, so TOP's init and request at 1 and 2
  // teach nothing; NEW's init at 3 names L2, TOP's stop at 4 is ignored and NEW's at 5 finishes.
  // Where the request alone teaches the loader, load events cannot finish the wait, since init was
  // never handled.
  const std::vector<Case> cases = {
      {"usual order: request, init, load event",
       {started("TOP"), request("L1", "L1", "TOP"), response("L1", "L1"), contexts_cleared(),
        lifecycle("TOP", "L1", "init"), navigated("TOP"),
        lifecycle("TOP", "L1", "DOMContentLoaded"), load_event(), lifecycle("TOP", "L1", "load"),
        stopped("TOP")},
       7,
       "",
       "L1"},
      {"init learnt first, then the request",
       {lifecycle("TOP", "L1", "init"), request("L1", "L1", "TOP"), load_event()},
       2,
       "",
       "L1"},
      {"top frame stopped loading after init finishes",
       {request("L1", "L1", "TOP"), lifecycle("TOP", "L1", "init"), stopped("TOP"), load_event()},
       2,
       "",
       "L1"},
      {"a Document request buffered before init is recognised at the replay",
       {request("R7", "L1", "TOP"), started("TOP"), lifecycle("TOP", "L1", "init"),
        failed("R7", "net::ERR_ABORTED", true)},
       3,
       "page load error net::ERR_ABORTED",
       "L1"},
      {"load event before init is ignored while following",
       {request("L1", "L1", "TOP"), load_event(), lifecycle("TOP", "L1", "init"), load_event()},
       3,
       "",
       "L1"},
      {"load event before init is ignored when buffered and replayed",
       {load_event(), stopped("TOP"), lifecycle("TOP", "L1", "init"), load_event()},
       3,
       "",
       "L1"},
      {"child frame init and stop are ignored",
       {lifecycle("CHILD", "L9", "init"), stopped("CHILD"), request("L1", "L1", "TOP"),
        lifecycle("CHILD", "L9", "init"), lifecycle("TOP", "L1", "init"), stopped("CHILD"),
        stopped("TOP")},
       6,
       "",
       "L1"},
      {"child frame navigation request does not set the loader",
       {request("C1", "C1", "CHILD"), lifecycle("TOP", "L1", "init"), load_event()},
       2,
       "",
       "L1"},
      {"loader learnt from the request alone: load events never finish",
       {request("L1", "L1", "TOP"), load_event(), stopped("TOP"), lifecycle("TOP", "L1", "load")},
       kNever,
       "",
       "L1"},
      {"loader learnt from the request alone: a canceled failure finishes",
       {request("L1", "L1", "TOP"), load_event(), failed("L1", "net::ERR_ABORTED", true)},
       2,
       "page load error net::ERR_ABORTED",
       "L1"},
      {"non-canceled Document failure is returned at the finishing event",
       {request("L1", "L1", "TOP"), failed("L1", "net::ERR_CONNECTION_REFUSED", false),
        lifecycle("TOP", "L1", "init"), navigated("TOP"), load_event()},
       4,
       "page load error net::ERR_CONNECTION_REFUSED",
       "L1"},
      {"canceled Document failure finishes at once",
       {request("L1", "L1", "TOP"), lifecycle("TOP", "L1", "init"),
        failed("L1", "net::ERR_ABORTED", true), load_event()},
       2,
       "page load error net::ERR_ABORTED",
       "L1"},
      {"failure of another request has no effect",
       {request("L1", "L1", "TOP"), lifecycle("TOP", "L1", "init"),
        request("F2", "L1", "TOP", "Other"), failed("F2", "net::ERR_FAILED", true),
        failed("X9", "net::ERR_ABORTED", true), load_event()},
       5,
       "",
       "L1"},
      {"a non-Document request of the loader is not the Document request",
       {lifecycle("TOP", "L1", "init"), request("S3", "L1", "TOP", "Script"),
        failed("S3", "net::ERR_ABORTED", true), stopped("TOP")},
       3,
       "",
       "L1"},
      {"navigation within the document while learning succeeds at once",
       {started("TOP"), within_document("TOP")},
       1,
       "",
       ""},
      {"navigation within a child frame's document also finishes while learning",
       {within_document("CHILD")},
       0,
       "",
       ""},
      {"navigation within the document is ignored once following",
       {request("L1", "L1", "TOP"), within_document("TOP"), lifecycle("TOP", "L1", "init"),
        load_event()},
       3,
       "",
       "L1"},
      {"top-level frameNavigated switches the followed frame while learning",
       {navigated("NEW"), lifecycle("TOP", "L1", "init"), request("L1", "L1", "TOP"),
        lifecycle("NEW", "L2", "init"), stopped("TOP"), stopped("NEW")},
       5,
       "",
       "L2",
       "NEW"},
      {"child frameNavigated leaves the followed frame",
       {navigated("CHILD", "TOP"), lifecycle("CHILD", "L9", "init"), lifecycle("TOP", "L1", "init"),
        load_event()},
       3,
       "",
       "L1"},
      {"frameNavigated once following leaves the followed frame",
       {request("L1", "L1", "TOP"), navigated("NEW"), lifecycle("NEW", "L2", "init"),
        lifecycle("TOP", "L1", "init"), stopped("NEW"), stopped("TOP")},
       5,
       "",
       "L1"},
      {"nothing attributable: the wait never finishes",
       {started("TOP"), load_event(), stopped("TOP"), response("L1", "L1")},
       kNever,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadWait wait("TOP");
    int finished_at = kNever;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // on_event stays true after the finish, so the guard keeps the first index. Feeding goes on
      // to the last event to show that nothing later undoes the result: in the row with the
      // canceled failure at index 2 after init, the load event at 3 leaves both the index and the
      // failure as they were.
      if (wait.on_event(c.events[i]) && finished_at == kNever) finished_at = static_cast<int>(i);
    }
    EXPECT_EQ(finished_at, c.finishes_at);
    EXPECT_EQ(wait.load_done(), c.finishes_at != kNever);
    // A failure may be recorded well before the finish: in the refused-connection row it is set at
    // index 1 and still held after the load event at 4.
    EXPECT_EQ(wait.load_failure() ? wait.load_failure()->text() : "", c.failure);
    // Once learnt, the loader is fixed: a later init of frame NEW with L2 does not replace L1.
    EXPECT_EQ(wait.loader_id(), c.loader_id);
    EXPECT_EQ(wait.top_frame_id(), c.top_frame_id);
  }
}

}  // namespace
}  // namespace browser::actions
