#pragma once

#include <string>

#include "browser/actions/remote_object.h"
#include "browser/session/session.h"
#include "core/error.h"
#include "core/scope.h"

namespace browser::actions {

// Focuses the node and inserts `text` at its caret as one input, the way
// an input method commits text: the page sees the value change (and an
// input event) as from a person typing, without a key event per character.
// The text is not sent when the focus failed.
core::Status type_into_node(const core::Scope& scope, NodeId node, const std::string& text);

// Waits until `selector` finds nodes that are all known to the page session
// and all visible (as click_element does), then types `text` into the first
// of them. Retries every 5 ms until then or until the scope ends.
session::Action type_text(std::string selector, std::string text);

}  // namespace browser::actions
