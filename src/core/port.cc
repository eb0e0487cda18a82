/*
 * Reads a port digit by digit and gives nothing for other text.
 */
#include "core/port.h"

namespace core {

std::optional<int> parse_port(std::string_view text) {
  // Five digits make at most 99999, so value cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace core
