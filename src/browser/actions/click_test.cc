/*
 * Checks click_point on its own, without a browser, by running a table of DOM.getContentQuads
 * replies through one loop that compares either the mean point or the error text.
 */
#include "browser/actions/click.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace browser::actions {
namespace {

using nlohmann::json;

TEST(ClickPoint, IsTheMeanOfTheFirstQuadsCorners) {
  struct Case {
    const char* name;
    json reply;
    std::string error;  // empty: success
    // Rows that expect an error leave x and y at 0; they are not compared then.
    double x = 0;
    double y = 0;
  };
  // First row: x is (-33 + 37.078125 + 37.078125 - 33) / 4 = 2.0390625, y is (-16 - 16 + 20 + 20)
  // / 4 = 2.
  const std::vector<Case> cases = {
      {"button after scrolling at 5x5",
       {{"quads", {{-33, -16, 37.078125, -16, 37.078125, 20, -33, 20}}}},
       "",
       2.0390625,
       2},
      {"later quads are ignored",
       {{"quads", {{0, 0, 10, 0, 10, 10, 0, 10}, {100, 100, 200, 100, 200, 200, 100, 200}}}},
       "",
       5,
       5},
      {"any even number of entries", {{"quads", {{1, 2, 3, 4}}}}, "", 2, 3},
      {"no quads member", json::object(), "invalid dimensions"},
      {"no quad", {{"quads", json::array()}}, "invalid dimensions"},
      {"empty first quad",
       {{"quads", {json::array(), {0, 0, 10, 0, 10, 10, 0, 10}}}},
       "invalid dimensions"},
      {"odd first quad", {{"quads", {{1, 2, 3, 4, 5}}}}, "invalid dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto point = click_point(c.reply);
    // Success reads as "", so an unexpected error and an unexpected success both fail here, and
    // error() is called only on a failure.
    EXPECT_EQ(point ? "" : point.error().text(), c.error);
    if (point) {
      EXPECT_DOUBLE_EQ(point->x, c.x);
      EXPECT_DOUBLE_EQ(point->y, c.y);
    }
  }
}

}  // namespace
}  // namespace browser::actions
