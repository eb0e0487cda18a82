#pragma once

#include <cstddef>
#include <string>

#include "browser/session/session.h"

namespace browser::actions {

// Waits until `selector` finds nodes that are all known to the page session,
// then writes the rendered text (innerText) of the first one into
// `destination`, or an empty text when that element is not rendered. The
// destination is borrowed: it must outlive every run of the action, and is
// written only when a text was decoded. A null destination is a programming
// error: the process aborts with "text cannot be nil". With `max_units` above
// 0 the page hands over at most that many UTF-16 code units from the start of
// the text (see bounded_text_function).
session::Action read_text(std::string selector, std::string* destination,
                          std::size_t max_units = 0);

// Waits for `selector` as read_text does, then runs the page function
// `function` (source text, called with the first node as `this`) and writes
// the string it returns into `destination`, borrowed as read_text's. For a
// caller that wants more of the page than its text in the same load.
session::Action call_function(std::string selector, std::string function,
                              std::string* destination);

}  // namespace browser::actions
