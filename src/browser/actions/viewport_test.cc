/*
 * Runs set_viewport against the scripted browser and checks which commands arrive, in what order
 * and with which parameters, and that a failure of either command becomes the action's error.
 * Failures are scripted with browser_.on before the action runs; a command without a scripted
 * reply succeeds here.
 */
#include "browser/actions/viewport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/actions/scripted_page.h"

namespace browser::actions {
namespace {

using nlohmann::json;

class SetViewportTest : public testing::ScriptedPageTest {};

TEST_F(SetViewportTest, SendsTheMetricsThenSwitchesTouchOff) {
  core::Status set = run(set_viewport(5, 5));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  // The whole list is compared, so an extra, missing or reordered command fails the test too.
  EXPECT_EQ(action_methods(), (std::vector<std::string>{"Emulation.setDeviceMetricsOverride",
                                                        "Emulation.setTouchEmulationEnabled"}));
  auto metrics = browser_.received("Emulation.setDeviceMetricsOverride");
  ASSERT_EQ(metrics.size(), 1u);
  // The action sends the scale as 1.0; nlohmann::json compares numbers by value across integer and
  // float, so 1 matches it.
  EXPECT_EQ(metrics[0]["params"], (json{{"width", 5},
                                        {"height", 5},
                                        {"deviceScaleFactor", 1},
                                        {"mobile", false},
                                        {"dontSetVisibleSize", false}}));
  auto touch = browser_.received("Emulation.setTouchEmulationEnabled");
  ASSERT_EQ(touch.size(), 1u);
  EXPECT_EQ(touch[0]["params"], (json{{"enabled", false}}));
}

TEST_F(SetViewportTest, FirstFailureStopsTheAction) {
  browser_.on("Emulation.setDeviceMetricsOverride", Reply::failure(-32602, "Invalid parameters"));
  core::Status set = run(set_viewport(5, 5));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "Invalid parameters (-32602)");
  // The touch command must not appear: the action returned at the first error.
  EXPECT_EQ(action_methods(), (std::vector<std::string>{"Emulation.setDeviceMetricsOverride"}));
}

TEST_F(SetViewportTest, FailureOfTheTouchCommandIsTheResult) {
  browser_.on("Emulation.setTouchEmulationEnabled",
              Reply::failure(-32000, "Touch emulation failed"));
  // The metrics command succeeds, so the error can only come from the second one.
  core::Status set = run(set_viewport(800, 600));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "Touch emulation failed (-32000)");
}

}  // namespace
}  // namespace browser::actions
