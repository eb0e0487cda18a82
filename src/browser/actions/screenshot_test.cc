/*
 * Runs the screenshot action against a scripted browser and checks the command it sends, the data
 * it delivers and the errors it passes on.
 */
#include "browser/actions/screenshot.h"

#include <gtest/gtest.h>

#include <string>

#include "browser/actions/scripted_page.h"

namespace browser::actions {
namespace {

using nlohmann::json;

class ScreenshotTest : public testing::ScriptedPageTest {};

TEST_F(ScreenshotTest, AsksForAPngAndHandsOverItsData) {
  browser_.on("Page.captureScreenshot", Reply::ok({{"data", "iVBORw0KGgo="}}));
  std::string png;
  core::Status taken = run(capture_screenshot(&png));
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  EXPECT_EQ(png, "iVBORw0KGgo=");
  // The whole params object is compared, so an extra parameter fails as well.
  EXPECT_EQ(browser_.received("Page.captureScreenshot").back()["params"],
            (json{{"format", "png"}}));
}

TEST_F(ScreenshotTest, NoPictureLeavesTheDestinationAlone) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // One row for each way to fail: the command itself, data that reads as empty, and data that is
  // not a string.
  const Case cases[] = {
      {"browser error", Reply::failure(-32000, "Unable to capture screenshot"),
       "Unable to capture screenshot (-32000)"},
      {"no data", Reply::ok(json::object()), "the browser sent an empty picture"},
      {"data of the wrong type", Reply::ok({{"data", 7}}),
       "json: cannot unmarshal number into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each row, as the rows share one fixture and its page session; only the
    // first run performs the start-up.
    browser_.on("Page.captureScreenshot", c.reply);
    // No reply contains this text, so an unwanted write would show.
    std::string png = "before";
    core::Status taken = run(capture_screenshot(&png));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text(), c.error);
    EXPECT_EQ(png, "before");
  }
}

}  // namespace
}  // namespace browser::actions
