/*
 * Checks parse_port against a table of texts, each with the number expected or nothing for a
 * refusal.
 */
#include "core/port.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace core {
namespace {

TEST(Port, TakesOneToFiveDigitsUpTo65535) {
  // Both limits are tried from each side: 65535 and 65536 for the value, "00080" and "000080" for
  // the length.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0", 0},
      {"1", 1},
      {"8468", 8468},
      {"65535", 65535},
      {"00080", 80},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"000080", std::nullopt},  // six digits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+80", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8a", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_port(text), port);
  }
}

}  // namespace
}  // namespace core
