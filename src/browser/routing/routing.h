#pragma once

// The routing layer in one include: browser session, page session, listeners.
#include "browser/routing/browser_session.h"
#include "browser/routing/listener.h"
#include "browser/routing/page_session.h"
