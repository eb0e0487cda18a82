#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/option_parser.h"

namespace ladewart {

// The value every option has until it is given; a value given as "nil"
// counts as not given either.
inline constexpr std::string_view kNotGiven = "nil";

// The two options of the command line.
struct Options {
  std::string host{kNotGiven};     // -host: address of the Enpal Box; default "nil"
  std::string wallbox{kNotGiven};  // -wallbox: the command; default "nil"
};

// Parsing ended the program (see core::ParseExit).
using ParseExit = core::ParseExit;

// Reads the options from `args` (args[0] is the program name as typed).
// The syntax is core::parse_options'; arguments after the options are
// ignored.
std::expected<Options, ParseExit> parse_options(std::span<const std::string> args);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string option_summary(std::string_view program);

}  // namespace ladewart
