#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ladewart {

// The value every option has until it is given; a value given as "nil"
// counts as not given either.
inline constexpr std::string_view kNotGiven = "nil";

// The two options of the command line.
struct Options {
  std::string host{kNotGiven};     // -host: address of the Enpal Box; default "nil"
  std::string wallbox{kNotGiven};  // -wallbox: the command; default "nil"
};

// Parsing ended the program: `diagnostics` goes to standard error as it is
// (a message line, if any, then the option summary), then the process ends
// with `exit_status` (2 for malformed arguments, 0 for -h / -help).
struct ParseExit {
  int exit_status;
  std::string diagnostics;
};

// Reads the options from `args` (args[0] is the program name as typed).
// The syntax is the conventional one users of such tools expect: one or two
// dashes; the value after the first "=" or else in the next argument,
// whatever it begins with; the first argument that is not an option ends
// parsing, a lone "--" ends it and is dropped; the last value given wins.
std::expected<Options, ParseExit> parse_options(std::span<const std::string> args);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string option_summary(std::string_view program);

}  // namespace ladewart
