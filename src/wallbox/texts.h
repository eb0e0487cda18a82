#pragma once

#include <string_view>

namespace wallbox {

// The German texts that both front ends answer with: Ladewart writes them,
// the service sends them as response bodies. Users' scripts compare them,
// so they stay byte for byte as they are, punctuation included.

// A read command found no result word, even after the retries.
extern const std::string_view kStatusError;
extern const std::string_view kModeError;

// A button has been pressed.
extern const std::string_view kCommandSent;

}  // namespace wallbox
