/*
 * Checks the option parser through tables of argument lists. Each row goes through parse(), which
 * puts the program name in front as parse_options expects it. One loop then compares both option
 * values of a successful parse, the other the exit status and diagnostics of a parse that ended
 * the program. The last test passes a vector without even the program name.
 */
#include "ladewart/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ladewart {
namespace {

struct ValueCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::string host;
  std::string wallbox;
};

std::expected<Options, ParseExit> parse(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"Ladewart"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_options(argv);
}

TEST(ParseOptions, ReadsValues) {
  // Both values are compared for each row, so an option the row does not set is expected as "nil".
  // With {"-wallbox", "-host"} the second argument becomes the value of the first, which leaves
  // host at "nil".
  const ValueCase cases[] = {
      {"nothing given", {}, "nil", "nil"},
      {"separate values", {"-host", "10.0.0.2", "-wallbox", "start"}, "10.0.0.2", "start"},
      {"values after equals", {"-host=10.0.0.2", "--wallbox=eco"}, "10.0.0.2", "eco"},
      {"only the first equals splits", {"-host=a=b"}, "a=b", "nil"},
      {"empty value after equals", {"-host="}, "", "nil"},
      {"next argument taken whatever it is", {"-wallbox", "-host"}, "nil", "-host"},
      {"next argument may be empty", {"-wallbox", "", "-host", "h"}, "h", ""},
      {"last value wins", {"-host", "a", "--host", "b"}, "b", "nil"},
      {"plain word ends parsing", {"-host", "a", "start", "-wallbox", "stop"}, "a", "nil"},
      {"lone dash ends parsing", {"-host", "a", "-", "-wallbox", "stop"}, "a", "nil"},
      {"double dash ends parsing", {"-host", "a", "--", "-wallbox", "stop"}, "a", "nil"},
      {"text after double dash is not parsed", {"--", "--", "-host", "a"}, "nil", "nil"},
      {"undefined options after the end are ignored", {"-host", "a", "x", "-y"}, "a", "nil"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args);
    // Ends the test at the first row that fails to parse, since reading host from an expected that
    // holds an error is undefined.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->wallbox, c.wallbox);
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  std::string first_line;  // of the diagnostics
};

TEST(ParseOptions, StopsOnMalformedArgumentsAndHelp) {
  const ExitCase cases[] = {
      {"three dashes", {"---host", "a"}, 2, "bad flag syntax: ---host"},
      {"equals after dash", {"-=a"}, 2, "bad flag syntax: -=a"},
      {"name only up to equals", {"-x=1"}, 2, "flag provided but not defined: -x"},
      {"empty name before equals after two dashes", {"--=1"}, 2, "bad flag syntax: --=1"},
      {"names are case-sensitive", {"-HOST", "a"}, 2, "flag provided but not defined: -HOST"},
      {"last argument without value", {"-host"}, 2, "flag needs an argument: -host"},
      {"help wins over a missing value", {"-h"}, 0, "Usage of Ladewart:"},
      {"help with a value", {"--help=1"}, 0, "Usage of Ladewart:"},
      {"first problem decides", {"-y", "-host"}, 2, "flag provided but not defined: -y"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().exit_status, c.exit_status);
    const std::string& text = parsed.error().diagnostics;
    // Without a newline find gives npos, and substr then takes the whole text.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    // The diagnostics must end with the summary; what stands between it and the first line is not
    // compared.
    EXPECT_EQ(text.substr(text.size() - option_summary("Ladewart").size()),
              option_summary("Ladewart"));
  }
}

TEST(ParseOptions, SurvivesAnEmptyArgumentVector) {
  // Not through parse(), which would add the program name.
  auto parsed = parse_options(std::vector<std::string>{});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->host, "nil");
}

}  // namespace
}  // namespace ladewart
