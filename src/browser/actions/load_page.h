#pragma once

#include <string>

#include "browser/session/session.h"

namespace browser::actions {

// Sends the page of the scope to `url` and returns when the new document has
// loaded (see LoadWait for what counts), when the navigation failed ("page
// load error %s", from the navigate reply's errorText or from the Document
// request's failure), or with the scope's end reason when the scope ends
// first. No time-out of its own.
session::Action load_page(std::string url);

}  // namespace browser::actions
