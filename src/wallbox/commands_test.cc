/*
 * Checks the two classifiers and the command lookup against fixed inputs. The classifier tests
 * walk tables of page texts, and SCOPED_TRACE names the row that failed. Rows with two words pin
 * down which one wins, so reordering the search tables shows up here.
 */
#include "wallbox/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace wallbox {
namespace {

// `word` is nothing where the text must not match.
struct ClassifyCase {
  const char* name;
  std::string_view page_text;
  std::optional<std::string_view> word;
};

// In "Connected\nCharging" the losing word comes first in the text, so a search for the earliest
// position would fail this row.
TEST(ClassifyStatus, FirstSearchTextInTableOrderDecides) {
  const ClassifyCase cases[] = {
      {"not connected is not connected", "State: NotConnected", "NotConnected"},
      {"charging beats connected", "Connected\nCharging", "Charging"},
      {"charging beats not connected", "NotConnected Charging", "Charging"},
      {"connected", "Car Connected", "Connected"},
      {"connected beats finishing", "Finishing Connected", "Connected"},
      {"finishing", "Finishing", "Finishing"},
      {"unknown last", "Unknown", "Unknown"},
      {"inside a word", "xxChargingxx", "Charging"},
      {"case matters", "charging CONNECTED unknown", std::nullopt},
      {"empty text", "", std::nullopt},
      {"mode words do not count", "Mode Eco", std::nullopt},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_status(c.page_text), c.word);
  }
}

// The search text includes "Mode" and a single blank, so neither a bare "Fast" nor "Mode" with two
// blanks before it matches.
TEST(ClassifyMode, FirstSearchTextInTableOrderDecides) {
  const ClassifyCase cases[] = {
      {"fast beats eco", "Mode Eco / Mode Fast", "Fast"},
      {"eco beats solar", "Mode Solar Mode Eco", "Eco"},
      {"solar", "Mode Solar", "Solar"},
      {"the word alone is not enough", "Fast Eco Solar", std::nullopt},
      {"one blank exactly", "Mode  Fast", std::nullopt},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_mode(c.page_text), c.word);
  }
}

TEST(FindCommand, MatchesExactly) {
  auto start = find_command("start");
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->kind, CommandKind::kButton);
  // Spelled out rather than taken from the table, so a changed xpath is noticed.
  EXPECT_EQ(start->xpath, "//button[span[text()=\"Start Charging\"]]");
  auto modus = find_command("modus");
  ASSERT_TRUE(modus.has_value());
  EXPECT_EQ(modus->kind, CommandKind::kReadMode);
  EXPECT_FALSE(find_command("Start").has_value());
  EXPECT_FALSE(find_command("start ").has_value());
  EXPECT_FALSE(find_command("").has_value());
}

}  // namespace
}  // namespace wallbox
