#pragma once

#include <string>

#include "browser/session/session.h"

namespace browser::actions {

// Waits until `selector` finds nodes that are all known to the page session,
// then writes the rendered text (innerText) of the first one into
// `destination`, or an empty text when that element is not rendered. The
// destination is borrowed: it must outlive every run of the action, and is
// written only when a text was decoded. A null destination is a programming
// error: the process aborts with "text cannot be nil".
session::Action read_text(std::string selector, std::string* destination);

}  // namespace browser::actions
