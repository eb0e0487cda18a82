/*
 * Builds an action that asks the browser for a PNG and moves the picture's text into the caller's
 * string once the checks on the reply have passed.
 */
#include "browser/actions/screenshot.h"

#include <nlohmann/json.hpp>

#include "browser/actions/reply.h"
#include "browser/contract/commands.h"

namespace browser::actions {

session::Action capture_screenshot(std::string* destination) {
  return [destination](const core::Scope& scope) -> core::Status {
    auto reply = session::execute_command(scope, contract::kPageCaptureScreenshot,
                                          nlohmann::json{{"format", "png"}});
    if (!reply) return core::fail(reply.error());
    core::Result<std::string> data = read_text(*reply, "data");
    if (!data) return core::fail(data.error());
    // Absent or null data reads as an empty text, so this catches both along with data that is
    // really empty.
    if (data->empty()) return core::fail("the browser sent an empty picture");
    *destination = std::move(*data);
    return {};
  };
}

}  // namespace browser::actions
