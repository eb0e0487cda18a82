#pragma once

#include <string>

#include "browser/session/session.h"

namespace browser::actions {

// Takes a PNG picture of the page as it is laid out in its viewport now and
// writes it, base64-encoded as the browser hands it over, into
// `destination`. The destination is borrowed: it must outlive every run of
// the action, and is written only when a picture came back.
session::Action capture_screenshot(std::string* destination);

}  // namespace browser::actions
