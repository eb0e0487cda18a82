#pragma once

// What the fuzzers share: a broken promise ends the run (libFuzzer keeps the
// input), and an input split into pieces at a separator byte.

#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// The pieces of `input` between the `separator` bytes (an empty input is one
// empty piece). They point into `input`.
inline std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t end = input.find(separator);
    pieces.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace fuzz
