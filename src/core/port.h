#pragma once

#include <optional>
#include <string_view>

namespace core {

// A TCP port as written in an address: 1 to 5 ASCII digits, 0 to 65535. No
// sign, no blanks. Whether 0 is acceptable ("the system picks one") is the
// caller's to say.
std::optional<int> parse_port(std::string_view text);

}  // namespace core
