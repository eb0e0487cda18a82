/*
 * Looks up commands by name or xpath and finds result words in page text, each time walking a
 * small constant table from the top until the first hit. The order of the rules is therefore part
 * of the behaviour. The search texts handed out come from the tables the classifiers walk, so both
 * change together.
 */
#include "wallbox/commands.h"

#include <array>

#include "wallbox/words.h"

namespace wallbox {
namespace {

// The wallbox page's buttons carry their label in a span directly inside the
// button element; that is all the program relies on about the page layout.
constexpr std::array<Command, 7> kCommands = {{
    {"start", CommandKind::kButton, R"(//button[span[text()="Start Charging"]])"},
    {"stop", CommandKind::kButton, R"(//button[span[text()="Stop Charging"]])"},
    {"eco", CommandKind::kButton, R"(//button[span[text()="Set Eco"]])"},
    {"full", CommandKind::kButton, R"(//button[span[text()="Set Full"]])"},
    {"solar", CommandKind::kButton, R"(//button[span[text()="Set Solar"]])"},
    {"status", CommandKind::kReadStatus, ""},
    {"modus", CommandKind::kReadMode, ""},
}};

// The two differ for the modes: "Mode Eco" is searched and "Eco" returned, so a bare "Eco"
// elsewhere on the page does not count.
struct SearchRule {
  std::string_view search;  // looked for anywhere in the page text
  std::string_view word;    // written when found
};

// Sized by kModeWords: a word added there needs a rule here, or the last entry would have an empty
// search text, which is found in every page.
constexpr std::array<SearchRule, kModeWords.size()> kModeRules = {{
    {"Mode Fast", kModeWords[0]},
    {"Mode Eco", kModeWords[1]},
    {"Mode Solar", kModeWords[2]},
}};

template <std::size_t N>
std::optional<std::string_view> first_match(const std::array<SearchRule, N>& rules,
                                            std::string_view page_text) {
  // The order of the rules decides, not the position in the text: "Mode Eco / Mode Fast" gives
  // "Fast".
  for (const SearchRule& rule : rules) {
    if (page_text.find(rule.search) != std::string_view::npos) return rule.word;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Command> button_commands() {
  std::vector<Command> buttons;
  for (const Command& command : kCommands) {
    if (command.kind == CommandKind::kButton) buttons.push_back(command);
  }
  return buttons;
}

std::vector<std::string_view> status_search_texts() {
  return {kStatusWords.begin(), kStatusWords.end()};
}

std::vector<std::string_view> mode_search_texts() {
  std::vector<std::string_view> texts;
  for (const SearchRule& rule : kModeRules) texts.push_back(rule.search);
  return texts;
}

std::string_view button_name(std::string_view xpath) {
  for (const Command& command : kCommands) {
    // The check of the kind keeps an empty xpath from matching the read commands, whose xpath is
    // empty too.
    if (command.kind == CommandKind::kButton && command.xpath == xpath) return command.name;
  }
  return {};
}

std::optional<Command> find_command(std::string_view value) {
  for (const Command& command : kCommands) {
    if (command.name == value) return command;
  }
  return std::nullopt;
}

std::optional<std::string_view> classify_status(std::string_view page_text) {
  // A status word is its own search text.
  for (std::string_view word : kStatusWords) {
    // Case counts but word borders do not: "xxChargingxx" gives "Charging", "charging" gives
    // nothing.
    if (page_text.find(word) != std::string_view::npos) return word;
  }
  return std::nullopt;
}

std::optional<std::string_view> classify_mode(std::string_view page_text) {
  return first_match(kModeRules, page_text);
}

}  // namespace wallbox
