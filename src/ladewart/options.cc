#include "ladewart/options.h"

#include <array>

#include "core/format.h"
#include "ladewart/texts.h"

namespace ladewart {
namespace {

struct OptionInfo {
  std::string_view name;
  std::string_view help;
  std::string Options::*field;
};

// Sorted by name: the summary lists them in this order.
const std::array<OptionInfo, 2> kOptions = {{
    {"host", kHostHelp, &Options::host},
    {"wallbox", kWallboxHelp, &Options::wallbox},
}};

const OptionInfo* find_option(std::string_view name) {
  for (const OptionInfo& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::unexpected<ParseExit> fail_with(std::string_view message, std::string_view program) {
  std::string text(message);
  text += '\n';
  text += option_summary(program);
  return std::unexpected(ParseExit{2, std::move(text)});
}

}  // namespace

std::string option_summary(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const OptionInfo& option : kOptions) {
    text += "  -";
    text += option.name;
    text += " string\n    \t";
    text += option.help;
    text += " (default ";
    text += core::quote(kNotGiven);
    text += ")\n";
  }
  return text;
}

std::expected<Options, ParseExit> parse_options(std::span<const std::string> args) {
  std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  Options options;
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
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail_with("bad flag syntax: " + std::string(arg), program);
    }
    ++next;

    bool has_value = false;
    std::string_view value;
    if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }

    const OptionInfo* option = find_option(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        return std::unexpected(ParseExit{0, option_summary(program)});
      }
      return fail_with("flag provided but not defined: -" + std::string(name), program);
    }
    if (!has_value) {
      if (next >= args.size()) {
        return fail_with("flag needs an argument: -" + std::string(name), program);
      }
      value = args[next];
      ++next;
    }
    options.*(option->field) = std::string(value);
  }
  return options;
}

}  // namespace ladewart
