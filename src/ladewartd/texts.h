#pragma once

#include <string_view>

namespace ladewartd {

// The service's own German text (the error texts of the reads are
// Ladewart's, from ladewart/texts.h).

// The body of a successful press, as Ladewart confirms a button command.
extern const std::string_view kCommandSent;

}  // namespace ladewartd
