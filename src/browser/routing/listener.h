#pragma once

#include <functional>

#include "browser/contract/events.h"
#include "core/message.h"

namespace browser::routing {

// What a listener receives: a decoded event, or a reply as the raw message.
// Exactly one of the two is set; both point to data that lives only for the
// duration of the call.
struct Inbound {
  const contract::Event* event = nullptr;
  const core::Message* reply = nullptr;
};

// Called on the session's event task (page listeners) or its connection
// reader (browser listeners), one item at a time, with the list's lock held.
// Must return quickly; must not send a command, add a listener, or wait for
// anything those tasks deliver. May end scopes and set values.
using Listener = std::function<void(const Inbound&)>;

}  // namespace browser::routing
