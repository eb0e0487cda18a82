// type_text against the scripted browser: the focus before the text, the
// text as one insertion, and no text when the focus failed.

#include "browser/actions/type_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/actions/scripted_page.h"

namespace browser::actions {
namespace {

using nlohmann::json;
using Browser = test_support::ScriptedBrowser;

constexpr std::int64_t kBody = 5;  // BODY of the scripted browser's document
constexpr std::int64_t kField = 21;

class TypeTextTest : public testing::ScriptedPageTest {
 protected:
  // A page whose search finds one visible field (announced to the page
  // session with the search results, as the browser does).
  void serve_field() {
    browser_.on("DOM.performSearch", Reply::ok({{"searchId", "1.0"}, {"resultCount", 1}}));
    Reply results = Reply::ok({{"nodeIds", {kField}}});
    json field = {{"nodeId", kField}, {"parentId", kBody},   {"backendNodeId", kField + 100},
                  {"nodeType", 1},    {"nodeName", "INPUT"}, {"localName", "input"},
                  {"nodeValue", ""},  {"childNodeCount", 0}, {"attributes", json::array()}};
    results.events = {Browser::event("DOM.setChildNodes",
                                     {{"parentId", kBody}, {"nodes", json::array({field})}})};
    browser_.on("DOM.getSearchResults", results);
    browser_.on(
        "DOM.getBoxModel",
        Reply::ok(
            {{"model",
              {{"content", {0, 0, 100, 0, 100, 30, 0, 30}}, {"width", 100}, {"height", 30}}}}));
    browser_.on("DOM.resolveNode",
                Reply::ok({{"object", {{"type", "object"}, {"objectId", "1.2.3"}}}}));
    browser_.on("Runtime.callFunctionOn",
                Reply::ok({{"result", {{"type", "boolean"}, {"value", true}}}}));
    start();
    browser_.make_page_ready();
  }
};

TEST_F(TypeTextTest, FocusesTheFieldThenInsertsTheTextAsOneInput) {
  serve_field();
  core::Status typed = run(type_text("#token", "s3cret äö"));
  ASSERT_TRUE(typed.has_value()) << typed.error().text();

  std::vector<std::string> methods = action_methods();
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
            (std::vector<std::string>{"DOM.focus", "Input.insertText"}));
  EXPECT_EQ(browser_.received("DOM.focus").back()["params"], (json{{"nodeId", kField}}));
  EXPECT_EQ(browser_.received("Input.insertText").back()["params"], (json{{"text", "s3cret äö"}}));
}

TEST_F(TypeTextTest, AFieldThatCannotTakeTheFocusGetsNoText) {
  serve_field();
  browser_.on("DOM.focus", Reply::failure(-32000, "Element is not focusable"));
  core::Status typed = run(type_text("#token", "s3cret"));
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().text(), "Element is not focusable (-32000)");
  EXPECT_TRUE(browser_.received("Input.insertText").empty());
}

}  // namespace
}  // namespace browser::actions
