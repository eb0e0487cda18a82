// load_page against the scripted browser: the navigation command, its
// errorText, and the load wait with events on both sides of the navigate
// reply, delivered through the real page session.

#include "browser/actions/load_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/actions/scripted_page.h"

namespace browser::actions {
namespace {

using nlohmann::json;
using Browser = test_support::ScriptedBrowser;

// The target id doubles as the top frame id, so events built with the default frame belong to the
// frame the wait follows.
const std::string kTop = Browser::kTargetId;
constexpr char kUrl[] = "http://127.0.0.1:8080/wallbox";

// With equal ids on the top frame this event names the loader. The type is fixed to Document, so a
// later failure of the same request id counts as the load's failure.
json request(const std::string& request_id, const std::string& loader_id,
             const std::string& frame_id = kTop) {
  return Browser::event(
      "Network.requestWillBeSent",
      {{"requestId", request_id},
       {"loaderId", loader_id},
       {"documentURL", kUrl},
       {"request", {{"url", kUrl}, {"method", "GET"}, {"headers", json::object()}}},
       {"timestamp", 768.2},
       {"wallTime", 1797382261.2},
       {"initiator", {{"type", "other"}}},
       {"redirectHasExtraInfo", false},
       {"type", "Document"},
       {"frameId", frame_id},
       {"hasUserGesture", false}});
}
// The name decides the effect: init on the top frame opens the wait to finishing events, while
// load passes through unused.
json lifecycle(const std::string& name, const std::string& loader_id,
               const std::string& frame_id = kTop) {
  return Browser::event(
      "Page.lifecycleEvent",
      {{"frameId", frame_id}, {"loaderId", loader_id}, {"name", name}, {"timestamp", 768.23}});
}
json load_event() { return Browser::event("Page.loadEventFired", {{"timestamp", 768.26}}); }
json stopped(const std::string& frame_id = kTop) {
  return Browser::event("Page.frameStoppedLoading", {{"frameId", frame_id}});
}
// Takes effect only for the loader's Document request; canceled then decides whether the wait ends
// at once or runs on to a finishing event.
json failed(const std::string& request_id, const std::string& error_text, bool canceled) {
  return Browser::event("Network.loadingFailed", {{"requestId", request_id},
                                                  {"timestamp", 809.03},
                                                  {"type", "Document"},
                                                  {"errorText", error_text},
                                                  {"canceled", canceled}});
}
json within_document() {
  return Browser::event(
      "Page.navigatedWithinDocument",
      {{"frameId", kTop}, {"url", std::string(kUrl) + "#second"}, {"navigationType", "fragment"}});
}
// An empty error_text leaves the member out altogether, so the success cases also cover a reply
// without errorText.
json navigate_result(const std::string& loader_id, const std::string& error_text = "") {
  json result = {{"frameId", kTop}, {"loaderId", loader_id}, {"isDownload", false}};
  if (!error_text.empty()) result["errorText"] = error_text;
  return result;
}

class LoadPageTest : public testing::ScriptedPageTest {};

TEST_F(LoadPageTest, EndsAsTheEventsAroundTheNavigateReplyDecide) {
  start();
  struct Case {
    const char* name;
    Reply navigate;
    std::string error;  // empty: success
  };
  // Places events on either side of the navigate reply; the listener is registered before the
  // command is sent, so both groups can reach the wait.
  auto reply = [](std::vector<json> before, json result, std::vector<json> after) {
    Reply r = Reply::ok(std::move(result));
    r.events = std::move(before);
    r.events_after = std::move(after);
    return r;
  };
  // In the L3 row the early load event is kept, replayed when the request names L3, and ignored
  // because init has not come; the later stop ends the wait. The L4 row has no finishing event and
  // returns only because errorText fails the navigate step before the wait begins. In the L6 row
  // the failure is recorded but not canceled, so the wait runs on to the load event and then
  // returns the failure ahead of success.
  const std::vector<Case> cases = {
      {"request before the reply, init and load event after it",
       reply({request("L1", "L1")}, navigate_result("L1"),
             {lifecycle("init", "L1"), Browser::frame_navigated(kTop, "L1"), load_event(),
              lifecycle("load", "L1"), stopped()}),
       ""},
      {"request and init before the reply",
       reply({request("L2", "L2"), lifecycle("init", "L2")}, navigate_result("L2"), {load_event()}),
       ""},
      {"a load event of the previous document before init is not the end",
       reply({load_event(), request("L3", "L3")}, navigate_result("L3"),
             {lifecycle("init", "L3"), stopped()}),
       ""},
      {"errorText of the reply fails at once",
       reply({request("L4", "L4"), failed("L4", "net::ERR_CONNECTION_REFUSED", false)},
             navigate_result("L4", "net::ERR_CONNECTION_REFUSED"), {}),
       "page load error net::ERR_CONNECTION_REFUSED"},
      {"canceled Document failure after the reply",
       reply({request("L5", "L5")}, navigate_result("L5"),
             {failed("L5", "net::ERR_ABORTED", true)}),
       "page load error net::ERR_ABORTED"},
      {"non-canceled Document failure, then the load event",
       reply({request("L6", "L6")}, navigate_result("L6"),
             {failed("L6", "net::ERR_HTTP_RESPONSE_CODE_FAILURE", false), lifecycle("init", "L6"),
              load_event()}),
       "page load error net::ERR_HTTP_RESPONSE_CODE_FAILURE"},
      {"navigation within the document", reply({}, json{{"frameId", kTop}}, {within_document()}),
       ""},
      {"the browser rejects the command", Reply::failure(-32000, "Cannot navigate to invalid URL"),
       "Cannot navigate to invalid URL (-32000)"},
  };
  // The cases share one page session, while each load_page call has its own wait state. Events
  // left after a finishing one, such as the stop in the first case, may reach the next listener;
  // they come ahead of its init and have no effect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_.on("Page.navigate", c.navigate);
    core::Status loaded = run(load_page(kUrl));
    EXPECT_EQ(loaded ? "" : loaded.error().text(), c.error);
  }
  // Each run sent exactly one Page.navigate with the url alone.
  std::vector<json> sent = browser_.received("Page.navigate");
  ASSERT_EQ(sent.size(), cases.size());
  for (const json& command : sent) EXPECT_EQ(command["params"], (json{{"url", kUrl}}));
}

TEST_F(LoadPageTest, ScopeEndingDuringTheWaitIsTheResult) {
  start();
  // The navigation is accepted, but nothing ever finishes it.
  Reply accepted = Reply::ok(navigate_result("L1"));
  // The loader is known and init seen, so the wait is one finishing event short of success.
  accepted.events_after = {request("L1", "L1"), lifecycle("init", "L1")};
  browser_.on("Page.navigate", accepted);
  // A child scope, so that ending it leaves the page scope usable for the second load.
  core::Scope scope = page_scope_.child();
  auto loading = run_async(load_page(kUrl), scope);
  // Ending the scope before the command reached the browser would not exercise a load in progress.
  ASSERT_TRUE(browser_.wait_for("Page.navigate", 1));
  scope.end();
  core::Status loaded = loading.get();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "context canceled");

  // The page session is still usable afterwards, and a late finishing event
  // of the abandoned wait changes nothing for the next load.
  browser_.send_event(load_event());
  // If the new listener sees the late event, it does so before L2's init and ignores it; the load
  // event below ends the wait.
  Reply next = Reply::ok(navigate_result("L2"));
  next.events_after = {request("L2", "L2"), lifecycle("init", "L2"), load_event()};
  browser_.on("Page.navigate", next);
  core::Status again = run(load_page(kUrl));
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

// A background scope carries no page state, so load_page returns before it listens or sends
// anything; no start() is needed.
TEST_F(LoadPageTest, WithoutAPageSessionTheTargetIsInvalid) {
  core::Status loaded = load_page(kUrl)(core::Scope::background().child());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), "invalid target");
}

}  // namespace
}  // namespace browser::actions
