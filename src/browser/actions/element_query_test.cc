// The element query, click_element and read_text against the scripted
// browser: what the real browser cannot be made to do on cue (a node id the
// page session does not know yet, a search error, missing or odd quads,
// an element that turns visible later, a throwing page function).

#include "browser/actions/element_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser/actions/click.h"
#include "browser/actions/read_text.h"
#include "browser/actions/scripted_page.h"

namespace browser::actions {
namespace {

using nlohmann::json;
using Browser = test_support::ScriptedBrowser;

constexpr char kButton[] = "//button[span[text()=\"Start Charging\"]]";
constexpr std::int64_t kBody = 5;  // BODY of the scripted browser's document

json element(std::int64_t id, std::int64_t parent, const std::string& name) {
  return json{{"nodeId", id},    {"parentId", parent},  {"backendNodeId", id + 100},
              {"nodeType", 1},   {"nodeName", name},    {"localName", name},
              {"nodeValue", ""}, {"childNodeCount", 0}, {"attributes", json::array()}};
}
// The browser's announcement of body's children, as DOM.getSearchResults
// pushes it.
json body_children(std::vector<std::int64_t> ids) {
  json nodes = json::array();
  for (std::int64_t id : ids) nodes.push_back(element(id, kBody, "BUTTON"));
  return Browser::event("DOM.setChildNodes", {{"parentId", kBody}, {"nodes", nodes}});
}

json box_model() {
  return json{{"model",
               {{"content", {16, 123, 70.078125, 123, 70.078125, 153, 16, 153}},
                {"padding", {10, 122, 76.078125, 122, 76.078125, 154, 10, 154}},
                {"border", {8, 120, 78.078125, 120, 78.078125, 156, 8, 156}},
                {"margin", {8, 120, 78.078125, 120, 78.078125, 156, 8, 156}},
                {"width", 70},
                {"height", 36}}}};
}
std::string object_id(std::int64_t node) { return "1109987467605672763.2." + std::to_string(node); }
json mouse(const char* type, double x, double y) {
  return json{{"type", type},     {"x", x},          {"y", y},      {"modifiers", 0},
              {"button", "left"}, {"clickCount", 1}, {"deltaX", 0}, {"deltaY", 0}};
}

class ElementQueryTest : public testing::ScriptedPageTest {
 protected:
  // A page on which the search for anything finds `found` (reported to the
  // page session with the search results, as the browser does), every node
  // is visible and has the recorded quad of the button after scrolling.
  void serve_page(std::vector<std::int64_t> found) {
    browser_.on("DOM.performSearch",
                Reply::ok({{"searchId", "27204.0"}, {"resultCount", found.size()}}));
    Reply results = Reply::ok({{"nodeIds", found}});
    results.events = {body_children(found)};
    browser_.on("DOM.getSearchResults", results);
    browser_.on("DOM.getBoxModel", Reply::ok(box_model()));
    browser_.on("DOM.resolveNode", [](const json& command) {
      const std::int64_t node = command["params"].value("nodeId", std::int64_t{0});
      return Reply::ok({{"object",
                         {{"type", "object"},
                          {"subtype", "node"},
                          {"className", "HTMLButtonElement"},
                          {"description", "button"},
                          {"objectId", object_id(node)}}}});
    });
    browser_.on("Runtime.callFunctionOn",
                Reply::ok({{"result", {{"type", "boolean"}, {"value", true}}}}));
    browser_.on("DOM.getContentQuads",
                Reply::ok({{"quads", {{-33, -16, 37.078125, -16, 37.078125, 20, -33, 20}}}}));
    start();
    browser_.make_page_ready();
  }

  std::size_t count(const std::string& method) const { return browser_.received(method).size(); }
};

TEST_F(ElementQueryTest, ClicksTheCentreOfTheFirstQuadWithPressAndRelease) {
  serve_page({18});
  core::Status clicked = run(click_element(kButton));
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();

  // The last attempt, from its search on (earlier ones may have found the
  // page not ready yet and sent nothing).
  std::vector<std::string> methods = action_methods();
  const std::vector<std::string> tail = {"DOM.performSearch",        "DOM.getSearchResults",
                                         "DOM.discardSearchResults", "DOM.getBoxModel",
                                         "DOM.resolveNode",          "Runtime.callFunctionOn",
                                         "Runtime.releaseObject",    "DOM.scrollIntoViewIfNeeded",
                                         "DOM.getContentQuads",      "Input.dispatchMouseEvent",
                                         "Input.dispatchMouseEvent"};
  ASSERT_GE(methods.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(methods.end() - static_cast<long>(tail.size()), methods.end()),
            tail);

  EXPECT_EQ(browser_.received("DOM.performSearch").back()["params"],
            (json{{"query", kButton}, {"includeUserAgentShadowDOM", false}}));
  EXPECT_EQ(browser_.received("DOM.getSearchResults").back()["params"],
            (json{{"searchId", "27204.0"}, {"fromIndex", 0}, {"toIndex", 1}}));
  EXPECT_EQ(browser_.received("DOM.discardSearchResults").back()["params"],
            (json{{"searchId", "27204.0"}}));
  EXPECT_EQ(browser_.received("DOM.getBoxModel").back()["params"], (json{{"nodeId", 18}}));
  EXPECT_EQ(browser_.received("DOM.resolveNode").back()["params"], (json{{"nodeId", 18}}));
  EXPECT_EQ(browser_.received("Runtime.callFunctionOn").back()["params"],
            (json{{"functionDeclaration", std::string(kVisibleFunction)},
                  {"objectId", object_id(18)},
                  {"silent", true},
                  {"returnByValue", true},
                  {"generatePreview", false},
                  {"userGesture", false},
                  {"awaitPromise", false},
                  {"throwOnSideEffect", false}}));
  EXPECT_EQ(browser_.received("Runtime.releaseObject").back()["params"],
            (json{{"objectId", object_id(18)}}));
  EXPECT_EQ(browser_.received("DOM.scrollIntoViewIfNeeded").back()["params"],
            (json{{"nodeId", 18}}));
  EXPECT_EQ(browser_.received("DOM.getContentQuads").back()["params"], (json{{"nodeId", 18}}));
  std::vector<json> mouse_events = browser_.received("Input.dispatchMouseEvent");
  ASSERT_EQ(mouse_events.size(), 2u);
  EXPECT_EQ(mouse_events[0]["params"], mouse("mousePressed", 2.0390625, 2));
  EXPECT_EQ(mouse_events[1]["params"], mouse("mouseReleased", 2.0390625, 2));
}

TEST_F(ElementQueryTest, WaitsUntilTheSessionKnowsTheFoundNode) {
  serve_page({42});
  // The browser finds node 42 but does not report it to the page session.
  browser_.on("DOM.getSearchResults", Reply::ok({{"nodeIds", {42}}}));
  core::Scope scope = page_scope_.child();
  auto clicking = run_async(click_element(kButton), scope);
  ASSERT_TRUE(browser_.wait_for("DOM.getSearchResults", 3));
  EXPECT_EQ(count("DOM.getBoxModel"), 0u);  // nothing is done with an unknown node

  browser_.send_event(body_children({42}));
  core::Status clicked = clicking.get();
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  EXPECT_EQ(count("Input.dispatchMouseEvent"), 2u);
  EXPECT_EQ(count("DOM.discardSearchResults"), count("DOM.performSearch"));
}

TEST_F(ElementQueryTest, QueryErrorOfTheSearchEndsTheActionAtOnce) {
  serve_page({18});
  browser_.on("DOM.performSearch", Reply::failure(-32000, "DOM Error while querying"));
  core::Status clicked = run(click_element("//button[@"));
  ASSERT_FALSE(clicked.has_value());
  EXPECT_EQ(clicked.error().text(), "DOM Error while querying (-32000)");
  EXPECT_EQ(count("DOM.performSearch"), 1u);
  EXPECT_EQ(count("DOM.discardSearchResults"), 0u);  // nothing to discard
}

TEST_F(ElementQueryTest, OtherSearchErrorsAreRetriedAndEverySearchIsDiscarded) {
  serve_page({18});
  // 1st search refused, 2nd accepted but its results refused, then normal.
  std::atomic<int> searches{0};
  browser_.on("DOM.performSearch", [&searches](const json&) {
    if (++searches == 1) return Reply::failure(-32000, "Not allowed");
    return Reply::ok({{"searchId", "s" + std::to_string(searches.load())}, {"resultCount", 1}});
  });
  std::atomic<int> fetches{0};
  browser_.on("DOM.getSearchResults", [&fetches](const json&) {
    if (++fetches == 1) return Reply::failure(-32000, "Invalid search result range");
    Reply r = Reply::ok({{"nodeIds", {18}}});
    r.events = {body_children({18})};
    return r;
  });
  core::Status clicked = run(click_element(kButton));
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  EXPECT_GE(searches.load(), 3);
  // Every accepted search was discarded, the one whose results failed too.
  std::vector<json> discarded = browser_.received("DOM.discardSearchResults");
  ASSERT_EQ(discarded.size(), static_cast<std::size_t>(searches.load() - 1));
  EXPECT_EQ(discarded[0]["params"], (json{{"searchId", "s2"}}));
  EXPECT_EQ(count("Input.dispatchMouseEvent"), 2u);
}

TEST_F(ElementQueryTest, MissingOrOddQuadsFailWithoutRetryOrClick) {
  serve_page({18});
  struct Case {
    const char* name;
    json reply;
  };
  const std::vector<Case> cases = {
      {"no quad", {{"quads", json::array()}}},
      {"odd first quad", {{"quads", {{16, 123, 70, 123, 70, 153, 16}}}}},
      {"empty first quad", {{"quads", {json::array()}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t searches_before = count("DOM.performSearch");
    browser_.on("DOM.getContentQuads", Reply::ok(c.reply));
    core::Status clicked = run(click_element(kButton));
    ASSERT_FALSE(clicked.has_value());
    EXPECT_EQ(clicked.error().text(), "invalid dimensions");
    // Once the page is ready, one attempt suffices: the failure is final.
    if (searches_before > 0) {
      EXPECT_EQ(count("DOM.performSearch"), searches_before + 1);
    }
  }
  EXPECT_EQ(count("Input.dispatchMouseEvent"), 0u);
}

TEST_F(ElementQueryTest, FailedPressSendsNoRelease) {
  serve_page({18});
  browser_.on("Input.dispatchMouseEvent", Reply::failure(-32602, "Invalid parameters"));
  core::Status clicked = run(click_element(kButton));
  ASSERT_FALSE(clicked.has_value());
  EXPECT_EQ(clicked.error().text(), "Invalid parameters (-32602)");
  EXPECT_EQ(count("Input.dispatchMouseEvent"), 1u);
}

// A time bound that passes between the press and the answer to the release
// (or to the press itself): the press has reached the page, so the click is
// whole and done, not a time-out that would make a caller press again.
TEST_F(ElementQueryTest, AClickWhoseBoundPassesWhileTheMouseIsAnsweredIsDone) {
  using Clock = std::chrono::steady_clock;
  serve_page({18});
  // Shared with the scripted browser's thread.
  std::mutex mu;
  std::string slow;             // the mouse event whose answer comes late
  Clock::time_point deadline;   // the bound of the click's scope
  bool pressed_in_time = false;
  browser_.on("Input.dispatchMouseEvent", [&](const json& command) {
    const std::string type = command["params"].value("type", "");
    Clock::time_point answer_at;
    {
      std::lock_guard lock(mu);
      if (type == "mousePressed") pressed_in_time = Clock::now() < deadline;
      // Well after the bound, within the longest hold.
      if (type == slow) answer_at = deadline + std::chrono::milliseconds(400);
    }
    // The late answer is the case under test, not a wait for something.
    std::this_thread::sleep_until(answer_at);
    return Reply::ok();
  });
  for (const char* late : {"mouseReleased", "mousePressed"}) {
    SCOPED_TRACE(late);
    core::Scope bounded = page_scope_.child();
    {
      std::lock_guard lock(mu);
      slow = late;
      pressed_in_time = false;
      // Far enough ahead for the query of the scripted page on a busy machine.
      deadline = Clock::now() + std::chrono::milliseconds(1500);
      bounded = page_scope_.child_with_deadline(deadline);
    }
    const std::size_t events_before = count("Input.dispatchMouseEvent");
    core::Status clicked = session::run_task_list(bounded, {click_element(kButton)});
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(pressed_in_time) << "the query took longer than the bound";
    }
    EXPECT_TRUE(clicked.has_value()) << clicked.error().text();
    EXPECT_EQ(count("Input.dispatchMouseEvent"), events_before + 2);
    // The bound still ends the scope, once the click is whole.
    EXPECT_TRUE(bounded.ended());
  }
}

TEST_F(ElementQueryTest, EveryFoundNodeMustBeVisibleButOnlyTheFirstIsClicked) {
  serve_page({18, 19});
  // Node 19 first has no box model, then is rendered invisible, and only from
  // the fifth search on is it visible.
  browser_.on("DOM.getBoxModel", [this](const json& command) {
    if (command["params"].value("nodeId", 0) == 19 && count("DOM.performSearch") <= 2) {
      return Reply::failure(-32000, "Could not compute box model.");
    }
    return Reply::ok(box_model());
  });
  browser_.on("Runtime.callFunctionOn", [this](const json& command) {
    const bool hidden =
        command["params"].value("objectId", "") == object_id(19) && count("DOM.performSearch") <= 4;
    return Reply::ok({{"result", {{"type", "boolean"}, {"value", !hidden}}}});
  });
  core::Status clicked = run(click_element(kButton));
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  EXPECT_GE(count("DOM.performSearch"), 5u);
  std::vector<json> scrolled = browser_.received("DOM.scrollIntoViewIfNeeded");
  ASSERT_EQ(scrolled.size(), 1u);
  EXPECT_EQ(scrolled[0]["params"], (json{{"nodeId", 18}}));
  EXPECT_EQ(browser_.received("DOM.getContentQuads").at(0)["params"], (json{{"nodeId", 18}}));
  EXPECT_EQ(count("Input.dispatchMouseEvent"), 2u);
  // Both nodes were tested in the attempt that clicked.
  std::vector<json> boxes = browser_.received("DOM.getBoxModel");
  ASSERT_GE(boxes.size(), 2u);
  std::vector<std::int64_t> last_two = {boxes[boxes.size() - 2]["params"].value("nodeId", 0),
                                        boxes[boxes.size() - 1]["params"].value("nodeId", 0)};
  std::sort(last_two.begin(), last_two.end());
  EXPECT_EQ(last_two, (std::vector<std::int64_t>{18, 19}));
}

TEST_F(ElementQueryTest, ScopeEndingWhileNothingIsFoundIsTheResult) {
  serve_page({});
  core::Scope scope = page_scope_.child();
  auto clicking = run_async(click_element(kButton), scope);
  ASSERT_TRUE(browser_.wait_for("DOM.performSearch", 3));
  scope.end();
  core::Status clicked = clicking.get();
  ASSERT_FALSE(clicked.has_value());
  EXPECT_EQ(clicked.error().text(), "context canceled");
  // Nothing found: search and discard only. The discard runs in the query's
  // scope, so the search that the end cut short may have gone without one.
  EXPECT_EQ(count("DOM.getSearchResults"), 0u);
  const std::size_t searches = count("DOM.performSearch");
  const std::size_t discards = count("DOM.discardSearchResults");
  EXPECT_TRUE(discards == searches || discards + 1 == searches) << discards << " of " << searches;
}

TEST_F(ElementQueryTest, ReadTextWritesTheRenderedTextOfTheFirstNode) {
  serve_page({kBody});
  const std::string text = "Status: Connected\n\nMode Eco\n\nStart ChargingStop Charging";
  browser_.on("Runtime.callFunctionOn",
              Reply::ok({{"result", {{"type", "string"}, {"value", text}}}}));
  std::string read = "old";
  core::Status done = run(read_text("body", &read));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(read, text);
  // Readiness is only "known": no box model is asked for.
  EXPECT_EQ(count("DOM.getBoxModel"), 0u);
  json call = browser_.received("Runtime.callFunctionOn").back()["params"];
  EXPECT_EQ(call["functionDeclaration"], std::string(kTextFunction));
  EXPECT_EQ(call["objectId"], object_id(kBody));
  EXPECT_EQ(browser_.received("Runtime.releaseObject").back()["params"],
            (json{{"objectId", object_id(kBody)}}));
}

// Bounded, the page hands over only the start of its text; unbounded (the
// command-line tool) the function is the plain one.
TEST_F(ElementQueryTest, ReadTextWithABoundSendsTheBoundedFunction) {
  serve_page({kBody});
  browser_.on("Runtime.callFunctionOn",
              Reply::ok({{"result", {{"type", "string"}, {"value", "Status"}}}}));
  std::string read;
  ASSERT_TRUE(run(read_text("body", &read, 4096)).has_value());
  const std::string sent =
      browser_.received("Runtime.callFunctionOn").back()["params"]["functionDeclaration"];
  EXPECT_EQ(sent, bounded_text_function(4096));
  EXPECT_NE(sent.find("text.slice(0, "), std::string::npos) << sent;
  EXPECT_NE(sent.find("4096"), std::string::npos) << sent;
  EXPECT_EQ(bounded_text_function(0), std::string(kTextFunction));
}

TEST_F(ElementQueryTest, ReadTextReportsAThrownExceptionAndKeepsTheDestination) {
  serve_page({kBody});
  json details = {{"exceptionId", 1},
                  {"text", "Uncaught"},
                  {"lineNumber", 1},
                  {"columnNumber", 20},
                  {"scriptId", "12"},
                  {"exception",
                   {{"type", "object"},
                    {"subtype", "error"},
                    {"className", "TypeError"},
                    {"description", "TypeError: this.getClientRects is not a function"},
                    {"objectId", "x.1.2"}}}};
  browser_.on("Runtime.callFunctionOn",
              Reply::ok({{"result", {{"type", "object"}, {"subtype", "error"}}},
                         {"exceptionDetails", details}}));
  std::string read = "old";
  core::Status done = run(read_text("body", &read));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(),
            "exception \"Uncaught\" (1:20): TypeError: this.getClientRects is not a function");
  EXPECT_EQ(read, "old");
  EXPECT_EQ(count("Runtime.releaseObject"), 0u);  // released only after a decoded result

  // Without the exception object there is no description part.
  details.erase("exception");
  browser_.on("Runtime.callFunctionOn",
              Reply::ok({{"result", {{"type", "undefined"}}}, {"exceptionDetails", details}}));
  done = run(read_text("body", &read));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "exception \"Uncaught\" (1:20)");
}

TEST_F(ElementQueryTest, ReadTextOfAnUndefinedResultFails) {
  serve_page({kBody});
  browser_.on("Runtime.callFunctionOn", Reply::ok({{"result", {{"type", "undefined"}}}}));
  std::string read = "old";
  core::Status done = run(read_text("body", &read));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "encountered an undefined value");
  EXPECT_EQ(read, "old");
}

TEST(ElementQuery, WithoutAPageSessionTheTargetIsInvalid) {
  std::string read;
  for (const session::Action& action : {click_element(kButton), read_text("body", &read)}) {
    core::Status done = action(core::Scope::background().child());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), "invalid target");
  }
}

TEST(ReadTextDeathTest, NullDestinationIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)read_text("body", nullptr), "text cannot be nil");
}

}  // namespace
}  // namespace browser::actions
