// Parses arbitrary argument vectors: the input split at NUL bytes, the first
// piece standing in for the program name. Besides not crashing, the parser
// must keep its promises to the front end:
//  - parsing ends with status 0 only for -h / -help, and otherwise with 2;
//  - what it writes is at most one message line and then the option summary;
//  - a value it returns is the default or came from one of the arguments;
//  - the first plain argument ends parsing, so one more plain argument at
//    the end changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ladewart/options.h"

namespace {

using ladewart::Options;
using ladewart::ParseExit;

using fuzz::check;

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> args;
  for (std::string_view piece : fuzz::split(input, '\0')) args.emplace_back(piece);
  return args;
}

// True when `value` is an argument after the program name, or what follows
// the first "=" of one.
bool came_from_args(const std::string& value, std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == value) return true;
    std::size_t equals = args[i].find('=');
    if (equals != std::string::npos && std::string_view(args[i]).substr(equals + 1) == value) {
      return true;
    }
  }
  return false;
}

bool asks_for_help(std::span<const std::string> args) {
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), [](const std::string& a) {
    std::string_view name = a;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      return false;
    }
    name = name.substr(0, name.find('='));
    return name == "h" || name == "help";
  });
}

void check_exit(const ParseExit& exit, std::span<const std::string> args) {
  const std::string summary = ladewart::option_summary(args[0]);
  check(exit.diagnostics.ends_with(summary));
  const std::string_view message =
      std::string_view(exit.diagnostics).substr(0, exit.diagnostics.size() - summary.size());
  if (exit.exit_status == 0) {
    check(message.empty());
    check(asks_for_help(args));
    return;
  }
  check(exit.exit_status == 2);
  // One line, naming what was wrong. An argument may itself hold a line
  // feed, so only the start and the end of the line are fixed.
  check(message.ends_with('\n'));
  check(message.starts_with("bad flag syntax: ") ||
        message.starts_with("flag provided but not defined: -") ||
        message.starts_with("flag needs an argument: -"));
}

void check_options(const Options& options, std::span<const std::string> args) {
  for (const std::string* value : {&options.host, &options.wallbox}) {
    check(*value == ladewart::kNotGiven || came_from_args(*value, args));
  }
  std::vector<std::string> longer(args.begin(), args.end());
  longer.emplace_back("plain");
  auto again = ladewart::parse_options(longer);
  check(again.has_value() && again->host == options.host && again->wallbox == options.wallbox);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
  auto parsed = ladewart::parse_options(args);
  if (parsed) {
    check_options(*parsed, args);
  } else {
    check_exit(parsed.error(), args);
  }
  return 0;
}
