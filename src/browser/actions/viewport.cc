#include "browser/actions/viewport.h"

#include <nlohmann/json.hpp>

#include "browser/contract/commands.h"

namespace browser::actions {

session::Action set_viewport(std::int64_t width, std::int64_t height) {
  return [width, height](const core::Scope& scope) -> core::Status {
    // dontSetVisibleSize false resizes the view itself, so the page lays
    // itself out for exactly this size (the browser starts at 0x0).
    nlohmann::json metrics = {{"width", width},
                              {"height", height},
                              {"deviceScaleFactor", 1.0},
                              {"mobile", false},
                              {"dontSetVisibleSize", false}};
    auto set = session::execute_command(scope, contract::kEmulationSetDeviceMetricsOverride,
                                        std::move(metrics));
    if (!set) return core::fail(set.error());
    auto touch = session::execute_command(scope, contract::kEmulationSetTouchEmulationEnabled,
                                          nlohmann::json{{"enabled", false}});
    if (!touch) return core::fail(touch.error());
    return {};
  };
}

}  // namespace browser::actions
