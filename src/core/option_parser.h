#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// The command-line syntax both programs share, the conventional one users of
// such tools expect: one or two dashes; the value after the first "=" or else
// in the next argument, whatever it begins with; the first argument that is
// not an option ends the options, a lone "--" ends them and is dropped; the
// last value given wins; -h and -help print the summary.

// One entry of a program's table of options.
struct OptionSpec {
  std::string_view name;          // without dashes
  std::string_view value_name;    // after the name in the summary: "string", "HOST"
  std::string_view help;
  std::string_view default_text = {};  // shown as "(default ...)"; empty: nothing shown
};

// Parsing ended the program: `diagnostics` goes to standard error as it is
// (a message line, if any, then the option summary), then the process ends
// with `exit_status` (2 for malformed arguments, 0 for -h / -help).
struct ParseExit {
  int exit_status;
  std::string diagnostics;
};

// Takes the value of the option at `index` of the table. An error refuses
// the value: "invalid value "V" for flag -NAME: " and the error's text.
using OptionSetter = std::function<Status(std::size_t index, std::string_view value)>;

// Reads the options of `args` (args[0] is the program name as typed) in
// order, handing each value to `set`. Returns the index of the first
// argument after the options (args.size() when there is none).
std::expected<std::size_t, ParseExit> parse_options(std::span<const std::string> args,
                                                    std::span<const OptionSpec> table,
                                                    const OptionSetter& set);

// "Usage of <program>:" and two lines per option, in table order:
//   "  -NAME VALUE_NAME\n    \tHELP (default DEFAULT)\n"
std::string option_summary(std::string_view program, std::span<const OptionSpec> table);

// A refusal of the arguments: `message`, a line end and the summary, status 2.
ParseExit usage_error(std::string_view message, std::string_view program,
                      std::span<const OptionSpec> table);

}  // namespace core
