#include "ladewart/options.h"

#include <array>

#include "ladewart/texts.h"

namespace ladewart {
namespace {

// The default as the summary shows it: quoted.
constexpr std::string_view kNotGivenShown = "\"nil\"";

// Sorted by name: the summary lists them in this order.
const std::array<core::OptionSpec, 2> kOptions = {{
    {"host", "string", kHostHelp, kNotGivenShown},
    {"wallbox", "string", kWallboxHelp, kNotGivenShown},
}};
// The field of each entry of kOptions, in the same order.
constexpr std::array<std::string Options::*, 2> kFields = {&Options::host, &Options::wallbox};

}  // namespace

std::string option_summary(std::string_view program) {
  return core::option_summary(program, kOptions);
}

std::expected<Options, ParseExit> parse_options(std::span<const std::string> args) {
  Options options;
  // Whatever follows the options is ignored, as it always was.
  auto parsed = core::parse_options(args, kOptions,
                                    [&options](std::size_t index, std::string_view value) {
                                      options.*kFields[index] = std::string(value);
                                      return core::Status();
                                    });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return options;
}

}  // namespace ladewart
