#pragma once

#include <cstdint>

#include "browser/session/session.h"

namespace browser::actions {

// Overrides the page's device metrics with a `width` x `height` CSS-pixel
// viewport at scale 1, not mobile, and switches touch emulation off. The
// second command is sent only when the first succeeded; the first failure is
// the action's error.
session::Action set_viewport(std::int64_t width, std::int64_t height);

}  // namespace browser::actions
