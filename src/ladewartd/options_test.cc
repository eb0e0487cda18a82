#include "ladewartd/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

std::expected<Options, ParseExit> parse(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ladewartd"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_options(argv);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(ParseOptions, ReadsValuesInBothStyles) {
  auto parsed = parse({"-host", "10.0.0.2", "--listen=[::1]:9000", "-idle-close", "90s",
                       "--token-file", "/etc/t"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->host, "10.0.0.2");
  EXPECT_EQ(parsed->listen.host, "::1");
  EXPECT_EQ(parsed->listen.port, 9000);
  EXPECT_EQ(parsed->idle_close, 90s);
  EXPECT_EQ(parsed->token_file, "/etc/t");
}

TEST(ParseOptions, Defaults) {
  auto parsed = parse({"-host", "box"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->listen.host, "127.0.0.1");
  EXPECT_EQ(parsed->listen.port, 8468);
  EXPECT_EQ(parsed->idle_close, 10min);
  EXPECT_EQ(parsed->token_file, "");
}

TEST(ParseOptions, AllowHostRepeatsAndTheCredentialIsTheDefaultTokenFile) {
  std::vector<std::string> argv{"ladewartd", "-host", "b", "-allow-host", "wallbox.lan",
                                "--allow-host=ha.local", "-listen", "0.0.0.0:8468"};
  auto parsed = parse_options(argv, "/run/credentials/ladewartd.service/token");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostics;
  EXPECT_EQ(parsed->allow_hosts, (std::vector<std::string>{"wallbox.lan", "ha.local"}));
  // The credential counts as a token: an open address is then allowed.
  EXPECT_EQ(parsed->token_file, "/run/credentials/ladewartd.service/token");

  argv.insert(argv.end(), {"-token-file", "/etc/t"});
  parsed = parse_options(argv, "/run/credentials/ladewartd.service/token");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->token_file, "/etc/t");  // the option wins

  EXPECT_FALSE(parse({"-host", "b", "-allow-host="}).has_value());
}

TEST(ParseOptions, RefusesMalformedArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {"no host", {}, "-host is required"},
      {"empty host", {"-host="}, "-host is required"},
      {"unknown flag", {"-host", "b", "-wallbox", "x"}, "flag provided but not defined: -wallbox"},
      {"missing value", {"-host"}, "flag needs an argument: -host"},
      {"three dashes", {"---host", "b"}, "bad flag syntax: ---host"},
      {"stray argument", {"-host", "b", "start"}, "unexpected argument: start"},
      {"bad duration", {"-host", "b", "-idle-close", "10"},
       "invalid value \"10\" for flag -idle-close: invalid duration \"10\""},
      {"port out of range", {"-host", "b", "-listen", "127.0.0.1:70000"},
       "invalid value \"127.0.0.1:70000\" for flag -listen: invalid listen address "
       "\"127.0.0.1:70000\" (want ADDR:PORT, e.g. 127.0.0.1:8468)"},
      {"non-loopback without token", {"-host", "b", "-listen", "0.0.0.0:8468"},
       "refusing to listen on 0.0.0.0 without -token-file: anyone who can reach that address "
       "could press the wallbox's buttons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().exit_status, 2);
    EXPECT_EQ(first_line(parsed.error().diagnostics), c.first_line);
    EXPECT_NE(parsed.error().diagnostics.find("Usage of ladewartd:\n"), std::string::npos);
  }
}

TEST(ParseOptions, NonLoopbackWithTokenAndHelp) {
  auto parsed = parse({"-host", "b", "-listen", "192.168.1.5:8468", "-token-file", "/t"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->listen.host, "192.168.1.5");

  auto help = parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().exit_status, 0);
  EXPECT_EQ(help.error().diagnostics, option_summary("ladewartd"));
}

TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {"10m", 10min},   {"30s", 30s},       {"1h30m", 90min},   {"1.5h", 90min},
      {"250ms", 250ms}, {"1m0.5s", 60500ms}, {"", std::nullopt}, {"10", std::nullopt},
      {"0s", std::nullopt}, {"-1s", std::nullopt}, {"5d", std::nullopt}, {"m", std::nullopt},
      {"1e3s", std::nullopt}, {"9999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_duration(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(IsLoopback, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true}, {"::1", true},       {"localhost", true},
      {"0.0.0.0", false},   {"::", false},       {"192.168.1.2", false}, {"128.0.0.1", false},
      {"example.org", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace ladewartd
