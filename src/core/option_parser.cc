/*
 * Turns an argument list into calls of a setter, in one pass from args[1] that stops at the first
 * argument that is not an option. Each name is looked up in the caller's table, and the setter
 * gets the entry's index rather than the name. Bad syntax, an unknown name, a missing value or a
 * refused one ends the pass at once with a ParseExit; values already handed over are not taken
 * back.
 */
#include "core/option_parser.h"

namespace core {
namespace {

// Returns a pointer into the table itself, from which parse_options computes the index. Of two
// entries with the same name the first is found.
const OptionSpec* find_option(std::span<const OptionSpec> table, std::string_view name) {
  for (const OptionSpec& option : table) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

std::string option_summary(std::string_view program, std::span<const OptionSpec> table) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const OptionSpec& option : table) {
    text += "  -";
    text += option.name;
    text += ' ';
    text += option.value_name;
    text += "\n    \t";
    text += option.help;
    if (!option.default_text.empty()) {
      text += " (default ";
      text += option.default_text;
      text += ')';
    }
    text += '\n';
  }
  return text;
}

ParseExit usage_error(std::string_view message, std::string_view program,
                      std::span<const OptionSpec> table) {
  std::string text(message);
  text += '\n';
  text += option_summary(program, table);
  return ParseExit{2, std::move(text)};
}

std::expected<std::size_t, ParseExit> parse_options(std::span<const std::string> args,
                                                    std::span<const OptionSpec> table,
                                                    const OptionSetter& set) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  auto refuse = [&](std::string_view message) {
    return std::unexpected(usage_error(message, program, table));
  };
  std::size_t next = 1;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // A single "-" (as for "read standard input") is a plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;  // "--" ends the options and is not kept
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // "---a" leaves "-a" here and "-=v" leaves "=v"; both are refused before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return refuse("bad flag syntax: " + std::string(arg));
    }
    ++next;

    bool has_value = false;
    std::string_view value;
    // "-a=b=c" gives the name "a" and the value "b=c". "-a=" counts as having an empty value, so
    // the next argument is not consumed.
    if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }

    const OptionSpec* option = find_option(table, name);
    if (option == nullptr) {
      // Reached only when the table has no such entry, so a program can define its own "h" or
      // "help".
      if (name == "h" || name == "help") {
        return std::unexpected(ParseExit{0, option_summary(program, table)});
      }
      return refuse("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (next >= args.size()) return refuse("flag needs an argument: -" + std::string(name));
      value = args[next];
      ++next;
    }
    Status taken = set(static_cast<std::size_t>(option - table.data()), value);
    if (!taken) {
      return refuse("invalid value \"" + std::string(value) + "\" for flag -" +
                    std::string(name) + ": " + taken.error().text());
    }
  }
  return next;
}

}  // namespace core
