#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace wallbox {

// The seven commands of the wallbox, by the name both front ends take them
// by (Ladewart's -wallbox value, the service's paths). Names are matched
// exactly, case included.
enum class CommandKind { kButton, kReadStatus, kReadMode };

struct Command {
  std::string_view name;   // "start", ..., "modus"
  CommandKind kind;
  std::string_view xpath;  // the button to press; empty for the read commands
};

// The command named `value`, or nothing for an unknown value.
std::optional<Command> find_command(std::string_view value);

// The five button commands, in the order of the command table.
std::vector<Command> button_commands();

// The name of the button at `xpath` ("start", ...); empty for an xpath that
// is no button's.
std::string_view button_name(std::string_view xpath);

// The result word for a page text, or nothing when no search text occurs in
// it. The search texts are tried in a fixed order and the first one found
// anywhere in the text decides, so "NotConnected" is tested before
// "Connected" (which it contains) and "Charging" wins over both.
std::optional<std::string_view> classify_status(std::string_view page_text);
std::optional<std::string_view> classify_mode(std::string_view page_text);

// What classify_status and classify_mode look for in the page text, in the
// order they try it.
std::vector<std::string_view> status_search_texts();
std::vector<std::string_view> mode_search_texts();

// Retries of a read that found no result word, after the first read. A page
// may not show its state yet right after the load; a fresh load usually
// does.
inline constexpr int kMaxRetries = 3;

}  // namespace wallbox
