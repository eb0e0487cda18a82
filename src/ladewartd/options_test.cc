/*
 * Pins down how command-line text becomes Options, how Options become ServiceSettings, and which
 * texts are durations at all. Most tests build an argument list and hand it to parse_options()
 * through a small helper, then look at the fields or at the refusal's exit status and diagnostics.
 * The settings test goes one stage further and needs real files, since parsing keeps just the path
 * of a token or password and service_settings() reads it. Expected defaults come from Options{}
 * where possible, so that a changed default has one home. Table-driven tests name the current row
 * with SCOPED_TRACE, because a failure inside the loop would otherwise not say which input it was.
 */
#include "ladewartd/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ladewartd/service.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// Puts the program name in front, because parse_options() takes args[0] as the name and not as an
// option; the same name then heads the usage text that the refusals are searched for. The
// credential and state directory defaults stay empty here, so tests of those call parse_options()
// directly.
std::expected<Options, ParseExit> parse(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ladewartd"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_options(argv);
}

// The message alone, without the usage text after it. Without a newline find() gives npos, and
// substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// One dash or two mean the same, and a value may follow as the next argument or after an equals
// sign. The brackets around an IPv6 address only separate it from the port, so the host is kept
// without them.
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

// Each default is written once, on its field in Options: parsing adds
// nothing to it, the summary shows it from there, and giving it on the
// command line changes nothing (so what the summary shows is the default).
TEST(ParseOptions, EachDefaultIsItsFieldsShownInTheSummary) {
  auto plain = parse({"-host", "b"});
  ASSERT_TRUE(plain.has_value());
  Options expected;
  expected.host = "b";
  // Compares every field through the defaulted operator==, refresh_given included, so a field that
  // parsing alters without being asked is caught without being named here.
  EXPECT_EQ(*plain, expected);

  const std::string summary = option_summary("ladewartd");
  int with_default = 0;
  for (const OptionValue& option : option_values(Options{})) {
    // An empty value means that the option has no default, and a secret's text is only "set" or
    // "not set", so neither could be given back on the command line.
    if (option.value.empty() || option.secret) continue;
    SCOPED_TRACE(option.name);
    ++with_default;
    const std::string name = "-" + std::string(option.name);
    auto given = parse({"-host", "b", name, option.value});
    ASSERT_TRUE(given.has_value()) << given.error().diagnostics;
    // That -refresh was given at all is kept: it keeps -mqtt's own
    // schedule away.
    if (option.name == "refresh") given->refresh_given = false;
    EXPECT_EQ(*given, *plain);
    // "  -NAME VALUE\n    \tHELP (default ...)\n"
    const std::size_t entry = summary.find("\n  " + name + " ");
    // Has to stop the test here: with npos, entry + 1 would wrap to 0 and the search below would
    // read the help of the wrong entry. The newline and the spaces around the name keep -listen
    // from matching inside -ingress-listen.
    ASSERT_NE(entry, std::string::npos);
    // entry is the newline before the option's line, so the search starts one further on and finds
    // the newline that ends it. The help line is what lies between that one and the next.
    const std::size_t help = summary.find('\n', entry + 1);
    const std::string help_line = summary.substr(help, summary.find('\n', help + 1) - help);
    // The closing parenthesis is left out of the search, so the help may add words after the
    // default.
    EXPECT_NE(help_line.find("(default " + option.value), std::string::npos) << help_line;
  }
  // Guards against a loop that skips everything and so passes without checking a single default.
  // It is a lower bound, so a new option with a default does not break it.
  EXPECT_GE(with_default, 5) << "listen, idle-close, refresh, history-days, the MQTT prefixes";
}

// What the diagnostics show: the options in force, a secret's file only as
// set or not.
TEST(ParseOptions, ValuesAsWrittenAndSecretsOnlyAsSet) {
  auto parsed = parse({"-host", "b", "-listen", "[::1]:9000", "-idle-close", "90s",
                       "-allow-host", "a", "-allow-host", "c", "-token-file", "/etc/t",
                       "-ingress-listen", "0.0.0.0:8099", "-ingress-peer", "172.30.32.2"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostics;
  std::map<std::string, std::string, std::less<>> shown;
  for (const OptionValue& option : option_values(*parsed)) {
    shown[std::string(option.name)] = option.value;
  }
  EXPECT_EQ(shown["listen"], "[::1]:9000");
  // The field holds nanoseconds and not the typed text, so this is written anew from the number:
  // 90 seconds come out as 90s, not as 1m30s.
  EXPECT_EQ(shown["idle-close"], "90s");
  // A repeated option is shown as one value, its names joined by spaces in the order given.
  EXPECT_EQ(shown["allow-host"], "a c");
  EXPECT_EQ(shown["token-file"], "set");
  EXPECT_EQ(shown["mqtt-password-file"], "not set");
  EXPECT_EQ(shown["ingress-listen"], "0.0.0.0:8099");
  EXPECT_EQ(shown["probe"], "");
  // Zero is written without a unit, the form in which -refresh accepts it; parse_duration() itself
  // refuses both 0 and 0s.
  EXPECT_EQ(shown["refresh"], "0");
}

// Every option reaches the setting it feeds; a file that cannot be read
// ends the start.
TEST(ServiceSettingsFromOptions, EveryOptionReachesItsSetting) {
  const std::string dir = ::testing::TempDir();
  const std::string token = dir + "/options-test-token";
  const std::string password = dir + "/options-test-password";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before service_settings() reads it. The newline is there on purpose: the token is expected
  // back without it.
  std::ofstream(token) << "geheim\n";
  std::ofstream(password) << "pw\n";
  auto parsed = parse({"-host", "box.lan", "-listen", "0.0.0.0:9000", "-token-file", token,
                       "-allow-host", "ha.local", "-idle-close", "90s", "-refresh", "30s",
                       "-state-dir", "/srv/log", "-history-days", "30", "-ingress-listen",
                       "0.0.0.0:8099", "-ingress-peer", "172.30.32.2", "-mqtt",
                       "mqtt://broker", "-mqtt-user", "u", "-mqtt-password-file", password,
                       "-mqtt-prefix", "home/garage", "-mqtt-discovery-prefix", "ha"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostics;
  core::Result<ServiceSettings> settings = service_settings(*parsed, "9.9");
  ASSERT_TRUE(settings.has_value()) << settings.error().text();
  EXPECT_EQ(settings->box_url, "http://box.lan/wallbox");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between host and port would split the macro's arguments.
  EXPECT_EQ(settings->listen, (ListenAddress{"0.0.0.0", 9000}));
  EXPECT_EQ(settings->token, "geheim");
  EXPECT_EQ(settings->allow_hosts, std::vector<std::string>{"ha.local"});
  EXPECT_EQ(settings->idle_close, 90s);
  EXPECT_EQ(settings->refresh, 30s);
  EXPECT_EQ(settings->state_dir, "/srv/log");
  EXPECT_EQ(settings->history_days, 30);
  EXPECT_EQ(settings->ingress_listen, (ListenAddress{"0.0.0.0", 8099}));
  EXPECT_EQ(settings->ingress_peer, "172.30.32.2");
  EXPECT_EQ(settings->version, "9.9");
  ASSERT_TRUE(settings->mqtt.has_value());
  EXPECT_EQ(settings->mqtt->url, "mqtt://broker");
  EXPECT_EQ(settings->mqtt->user, "u");
  EXPECT_EQ(settings->mqtt->password, "pw");
  EXPECT_EQ(settings->mqtt->prefix, "home/garage");
  EXPECT_EQ(settings->mqtt->discovery_prefix, "ha");
  // The MQTT settings carry the box's address and the version themselves, so both are checked a
  // second time there.
  EXPECT_EQ(settings->mqtt->box_url, "http://box.lan/wallbox");
  EXPECT_EQ(settings->mqtt->version, "9.9");
  // What GET /diagnostics shows of them: every option, secrets (and the
  // name that goes with one) only as set.
  auto in_force = [&settings](std::string_view name) {
    // settings is captured by reference, so the lambda reads whatever was assigned last; the check
    // of the box's user and password further down relies on that.
    for (const OptionValue& option : settings->options_in_force) {
      if (option.name == name) return option.value;
    }
    // Differs from an empty value, which means an option that was not given. It is spelled as a
    // std::string because both returns must deduce the same type.
    return std::string("(missing)");
  };
  EXPECT_EQ(settings->options_in_force.size(), option_values(*parsed).size());
  EXPECT_EQ(in_force("host"), "box.lan");
  EXPECT_EQ(in_force("refresh"), "30s");
  EXPECT_EQ(in_force("mqtt-user"), "set");
  EXPECT_EQ(in_force("token-file"), "set");
  EXPECT_EQ(in_force("mqtt-password-file"), "set");

  // The defaults reach the rooms too, which keep none of their own.
  auto plain = parse({"-host", "b", "-mqtt", "mqtt://broker"});
  ASSERT_TRUE(plain.has_value());
  settings = service_settings(*plain, "9.9");
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(settings->mqtt.has_value());
  // Compared with the field and not with a literal, so changing the default in Options needs no
  // change here.
  EXPECT_EQ(settings->mqtt->prefix, Options{}.mqtt_prefix);
  EXPECT_EQ(settings->mqtt->discovery_prefix, Options{}.mqtt_discovery_prefix);
  EXPECT_EQ(settings->history_days, Options{}.history_days);

  // The box's user and password stay out of what GET /diagnostics shows.
  auto with_user = parse({"-host", "admin:pw@box.lan"});
  ASSERT_TRUE(with_user.has_value());
  settings = service_settings(*with_user, "9.9");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(in_force("host"), "box.lan");

  // Only the token file goes first, while the password file is still there, so the failure
  // expected next can come from the token alone. parsed still holds the path.
  std::remove(token.c_str());
  EXPECT_FALSE(service_settings(*parsed, "9.9").has_value()) << "the token file is gone";
  std::remove(password.c_str());
}

TEST(ParseOptions, AllowHostRepeatsAndTheCredentialIsTheDefaultTokenFile) {
  std::vector<std::string> argv{"ladewartd", "-host", "b", "-allow-host", "wallbox.lan",
                                "--allow-host=ha.local", "-listen", "0.0.0.0:8468"};
  auto parsed = parse_options(argv, "/run/credentials/ladewartd.service/token");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostics;
  // The names keep the order of the command line, whichever of the two styles each was given in.
  EXPECT_EQ(parsed->allow_hosts, (std::vector<std::string>{"wallbox.lan", "ha.local"}));
  // The credential counts as a token: an open address is then allowed.
  EXPECT_EQ(parsed->token_file, "/run/credentials/ladewartd.service/token");

  // Appends to the same arguments, so the two runs differ in nothing but the explicit option.
  argv.insert(argv.end(), {"-token-file", "/etc/t"});
  parsed = parse_options(argv, "/run/credentials/ladewartd.service/token");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->token_file, "/etc/t");  // the option wins

  // A repeatable option still refuses an empty name.
  EXPECT_FALSE(parse({"-host", "b", "-allow-host="}).has_value());
}

// The health check of a container runs the program with -probe alone: no
// box, no token, even beside options that would be refused without them.
TEST(ParseOptions, ProbeNeedsNothingElse) {
  auto parsed = parse({"-probe", "0.0.0.0:8099"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostics;
  ASSERT_TRUE(parsed->probe.has_value());
  EXPECT_EQ(parsed->probe->host, "0.0.0.0");
  EXPECT_EQ(parsed->probe->port, 8099);
  // Without -probe these arguments would fail twice over: no -host, and an address open to the
  // network without a token.
  EXPECT_TRUE(parse({"-probe", "[::1]:8468", "-listen", "0.0.0.0:8468"}).has_value());
  EXPECT_FALSE(parse({"-host", "b"})->probe.has_value());
}

TEST(ParseOptions, RefusesMalformedArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  };
  // Rows about something other than the host carry -host b, so that the missing host is not what
  // gets reported. A value that is wrong by itself reads as invalid value "V" for flag -NAME with
  // the reason after it, as for -refresh 4s; a rule between options has a sentence of its own, as
  // for -mqtt-user without -mqtt. A new row needs the exact first line.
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
      {"refresh too often", {"-host", "b", "-refresh", "4s"},
       "invalid value \"4s\" for flag -refresh: -refresh must be at least 5s, reached by one of "
       "its parts alone (or 0: only when asked)"},
      {"mqtt user without mqtt", {"-host", "b", "-mqtt-user", "u"}, "-mqtt-user needs -mqtt"},
      {"mqtt ca without mqtt", {"-host", "b", "-mqtt-ca-file", "/ca"}, "-mqtt-ca-file needs -mqtt"},
      {"ca file on plain mqtt", {"-host", "b", "-mqtt", "mqtt://broker", "-mqtt-ca-file", "/ca"},
       "-mqtt-ca-file needs an mqtts:// broker"},
      {"password without user", {"-host", "b", "-mqtt", "mqtt://broker", "-mqtt-password-file", "/p"},
       "-mqtt-password-file needs -mqtt-user"},
      {"empty mqtt user", {"-host", "b", "-mqtt", "mqtt://broker", "-mqtt-user="},
       "invalid value \"\" for flag -mqtt-user: empty MQTT user name"},
      {"no history", {"-host", "b", "-history-days", "0"},
       "invalid value \"0\" for flag -history-days: invalid -history-days \"0\" (want a whole "
       "number of days from 1 to 3660)"},
      {"history not a number", {"-host", "b", "-history-days", "1y"},
       "invalid value \"1y\" for flag -history-days: invalid -history-days \"1y\" (want a whole "
       "number of days from 1 to 3660)"},
      {"empty state dir", {"-host", "b", "-state-dir="},
       "invalid value \"\" for flag -state-dir: empty state directory"},
      {"probe without port", {"-probe", "127.0.0.1"},
       "invalid value \"127.0.0.1\" for flag -probe: invalid listen address \"127.0.0.1\" "
       "(want ADDR:PORT, e.g. 127.0.0.1:8468)"},
      {"probe with a stray argument", {"-probe", "127.0.0.1:8468", "x"}, "unexpected argument: x"},
      {"ingress listener without its peer", {"-host", "b", "-ingress-listen", "0.0.0.0:8099"},
       "-ingress-listen needs -ingress-peer"},
      {"ingress peer without its listener", {"-host", "b", "-ingress-peer", "172.30.32.2"},
       "-ingress-peer needs -ingress-listen"},
      {"ingress peer by name", {"-host", "b", "-ingress-listen", "0.0.0.0:8099", "-ingress-peer",
                                "supervisor"},
       "invalid value \"supervisor\" for flag -ingress-peer: invalid -ingress-peer "
       "\"supervisor\" (want one IPv4 or IPv6 address, e.g. 172.30.32.2)"},
      {"ingress peer as a network", {"-host", "b", "-ingress-listen", "0.0.0.0:8099", "-ingress-peer",
                                     "172.30.32.0/23"},
       "invalid value \"172.30.32.0/23\" for flag -ingress-peer: invalid -ingress-peer "
       "\"172.30.32.0/23\" (want one IPv4 or IPv6 address, e.g. 172.30.32.2)"},
      {"ingress peer unspecified", {"-host", "b", "-ingress-listen", "0.0.0.0:8099",
                                    "-ingress-peer", "0.0.0.0"},
       "invalid value \"0.0.0.0\" for flag -ingress-peer: invalid -ingress-peer \"0.0.0.0\" "
       "(want the proxy's own address, e.g. 172.30.32.2; not an unspecified or IPv4-mapped "
       "address, nor 127.0.0.1 or ::1, which every local program connects from)"},
      {"ingress peer a local browser's", {"-host", "b", "-ingress-listen", "0.0.0.0:8099",
                                          "-ingress-peer", "127.0.0.1"},
       "invalid value \"127.0.0.1\" for flag -ingress-peer: invalid -ingress-peer "
       "\"127.0.0.1\" (want the proxy's own address, e.g. 172.30.32.2; not an unspecified or "
       "IPv4-mapped address, nor 127.0.0.1 or ::1, which every local program connects from)"},
      {"ingress listen malformed", {"-host", "b", "-ingress-listen", "8099", "-ingress-peer",
                                    "172.30.32.2"},
       "invalid value \"8099\" for flag -ingress-listen: invalid listen address \"8099\" "
       "(want ADDR:PORT, e.g. 127.0.0.1:8468)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.args);
    // Must be an ASSERT, since error() may only be called on a result that holds one.
    ASSERT_FALSE(parsed.has_value());
    // Mistakes end with status 2, which tells them from a request for help, which ends with 0.
    EXPECT_EQ(parsed.error().exit_status, 2);
    EXPECT_EQ(first_line(parsed.error().diagnostics), c.first_line);
    EXPECT_NE(parsed.error().diagnostics.find("Usage of ladewartd:\n"), std::string::npos);
  }
}

TEST(ParseOptions, TheChargingLogLivesInTheStateDirectory) {
  auto plain = parse({"-host", "b"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->state_dir, "") << "no directory: the log in memory";

  // systemd's StateDirectory= is the default; the option wins.
  std::vector<std::string> argv{"ladewartd", "-host", "b", "-history-days", "3660"};
  // The two empty strings stand for the token and password file defaults, which come before the
  // state directory in the parameter list. The 3660 days are kMaxHistoryDays itself, so the upper
  // bound is included.
  auto from_unit = parse_options(argv, "", "", "/var/lib/ladewartd");
  ASSERT_TRUE(from_unit.has_value()) << from_unit.error().diagnostics;
  EXPECT_EQ(from_unit->state_dir, "/var/lib/ladewartd");
  EXPECT_EQ(from_unit->history_days, 3660);
  argv.insert(argv.end(), {"-state-dir", "/srv/log"});
  auto given = parse_options(argv, "", "", "/var/lib/ladewartd");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->state_dir, "/srv/log");
}

TEST(ParseOptions, MqttAndRefresh) {
  auto plain = parse({"-host", "box.lan"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->refresh, 0s) << "no schedule unless asked for";
  EXPECT_EQ(plain->mqtt_url, "");

  auto mqtt = parse({"-host", "box.lan", "-mqtt", "mqtts://broker.lan", "-mqtt-ca-file", "/ca",
                     "-mqtt-user", "ladewart", "-mqtt-password-file", "/pw", "-mqtt-prefix",
                     "home/garage", "-mqtt-discovery-prefix="});
  ASSERT_TRUE(mqtt.has_value()) << mqtt.error().diagnostics;
  // kMqttRefresh, filled in because -refresh was not given.
  EXPECT_EQ(mqtt->refresh, 60s) << "MQTT brings a schedule of its own";
  EXPECT_EQ(mqtt->mqtt_url, "mqtts://broker.lan");
  EXPECT_EQ(mqtt->mqtt_ca_file, "/ca");
  EXPECT_EQ(mqtt->mqtt_user, "ladewart");
  EXPECT_EQ(mqtt->mqtt_password_file, "/pw");
  EXPECT_EQ(mqtt->mqtt_prefix, "home/garage");
  EXPECT_EQ(mqtt->mqtt_discovery_prefix, "") << "an empty prefix turns discovery off";

  // An explicit 0 has to stay 0 although -mqtt is there, which the value alone could not tell from
  // the default; refresh_given makes the difference. 5s is the floor itself and is accepted.
  for (const char* refresh : {"0", "5s", "90s", "1h"}) {
    SCOPED_TRACE(refresh);
    auto given = parse({"-host", "b", "-mqtt", "mqtt://broker", "-refresh", refresh});
    ASSERT_TRUE(given.has_value()) << given.error().diagnostics;
    // "0" is handled apart because parse_duration() wants a unit and a positive result. The
    // dereference is evaluated only for the other texts, which are valid durations.
    EXPECT_EQ(given->refresh, std::string_view(refresh) == "0" ? 0s : *parse_duration(refresh));
  }

  // The credential is the password file only where a user is named.
  std::vector<std::string> argv{"ladewartd", "-host", "b", "-mqtt", "mqtt://broker"};
  // A default password file without a user is dropped silently, whereas -mqtt-password-file typed
  // without -mqtt-user is refused.
  auto anonymous = parse_options(argv, "", "/run/credentials/x/mqtt-password");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->mqtt_password_file, "");
  argv.insert(argv.end(), {"-mqtt-user", "u"});
  auto user = parse_options(argv, "", "/run/credentials/x/mqtt-password");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->mqtt_password_file, "/run/credentials/x/mqtt-password");
}

TEST(ParseOptions, RefusesMqttValuesThatWouldMisroute) {
  // The first three rows lack a usable scheme or a host. The others break the topic levels: an
  // empty prefix, the wildcards # and +, and the empty level that a leading, trailing or doubled
  // slash makes. Only the discovery prefix may be empty, where it turns discovery off.
  const std::vector<std::string> bad[] = {
      {"-mqtt", "http://broker"},
      {"-mqtt", "broker:1883"},
      {"-mqtt", "mqtt://"},
      {"-mqtt", "mqtt://broker", "-mqtt-prefix", ""},
      {"-mqtt", "mqtt://broker", "-mqtt-prefix", "a/#"},
      {"-mqtt", "mqtt://broker", "-mqtt-prefix", "a/+/b"},
      {"-mqtt", "mqtt://broker", "-mqtt-prefix", "/ladewart"},
      {"-mqtt", "mqtt://broker", "-mqtt-prefix", "ladewart/"},
      {"-mqtt", "mqtt://broker", "-mqtt-prefix", "a//b"},
      {"-mqtt", "mqtt://broker", "-mqtt-discovery-prefix", "home#"},
  };
  for (const std::vector<std::string>& args : bad) {
    std::vector<std::string> all{"-host", "b"};
    all.insert(all.end(), args.begin(), args.end());
    // The option at fault and its value are the last two arguments of each row; -host b in front
    // keeps the list long enough for the index.
    SCOPED_TRACE(all[all.size() - 2] + " " + all.back());
    auto parsed = parse(all);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().exit_status, 2);
    // Shows that the value itself was refused, and not a rule between options, whose messages
    // begin differently.
    EXPECT_TRUE(parsed.error().diagnostics.starts_with("invalid value")) << parsed.error().diagnostics;
  }
}

TEST(ParseOptions, NonLoopbackWithTokenAndHelp) {
  // /t need not exist: parsing asks only whether a token file is named and does not open it.
  auto parsed = parse({"-host", "b", "-listen", "192.168.1.5:8468", "-token-file", "/t"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->listen.host, "192.168.1.5");

  auto help = parse({"--help"});
  // Help ends the program too, so it arrives on the error side, but with status 0 and the bare
  // summary, without a message in front.
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().exit_status, 0);
  EXPECT_EQ(help.error().diagnostics, option_summary("ladewartd"));
}

TEST(ParseOptions, TheIngressListenerNeedsNoTokenAndTakesItsPeerAsAnAddress) {
  auto none = parse({"-host", "b"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->ingress_listen.has_value());
  EXPECT_EQ(none->ingress_peer, "");

  // Open to the container's network without a token: only the peer gets in.
  auto parsed = parse({"-host", "b", "-ingress-listen", "0.0.0.0:8099", "-ingress-peer",
                       "172.30.32.2"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().diagnostics;
  ASSERT_TRUE(parsed->ingress_listen.has_value());
  EXPECT_EQ(parsed->ingress_listen->host, "0.0.0.0");
  EXPECT_EQ(parsed->ingress_listen->port, 8099);
  EXPECT_EQ(parsed->ingress_peer, "172.30.32.2");
  EXPECT_EQ(parsed->listen.host, "127.0.0.1") << "the API listener keeps its own";

  // An IPv6 peer in the one form the system writes a connection's address.
  auto v6 = parse({"-host", "b", "-ingress-listen", "[::]:8099", "-ingress-peer",
                   "FD00:0:0::0002"});
  ASSERT_TRUE(v6.has_value()) << v6.error().diagnostics;
  // Lower case, no leading zeros and the run of zeros shortened to ::, so that one address has one
  // text however it was typed.
  EXPECT_EQ(v6->ingress_peer, "fd00::2");

  // Written any way, a peer that any local program or nobody is stays
  // refused; another loopback address (a proxy bound to it) is taken.
  for (const char* peer : {"::", "0::0", "::1", "0:0::1", "::ffff:127.0.0.2",
                           "0:0:0:0:0:FFFF:7f00:2", "::ffff:172.30.32.2"}) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(parse({"-host", "b", "-ingress-listen", "[::]:8099", "-ingress-peer", peer}));
  }
  EXPECT_TRUE(parse({"-host", "b", "-ingress-listen", "127.0.0.1:8099", "-ingress-peer",
                     "127.0.0.2"}));
}

TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    // nullopt: the text must be refused.
    std::optional<std::chrono::nanoseconds> expected;
  };
  // A zero part is fine as long as the total is positive, so 0h5m is taken and 0h0m is not;
  // 0.0000000001s is a tenth of a nanosecond and counts as zero. The bounds hold for each part,
  // not for the sum: 999.9h is 3599640s and passes, 1000h does not. All four parts near their
  // bounds make about 1222 hours, or 4.4e15 ns, far below the 9.2e18 a signed 64-bit count holds.
  const Case cases[] = {
      {"10m", 10min},
      {"30s", 30s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"1m0.5s", 60500ms},
      {"1h1m1s1ms", 3661001ms},
      {"0h5m", 5min},
      {"0.5m", 30s},
      {"0.0001ms", 100ns},
      {"999.9h", 3599640s},
      {"99999999ms", 99999999ms},
      // Not a number with a unit.
      {"", std::nullopt},
      {"10", std::nullopt},
      {"5d", std::nullopt},
      {"m", std::nullopt},
      {"1e3s", std::nullopt},
      {"5 s", std::nullopt},
      {"5s ", std::nullopt},
      {"inf", std::nullopt},
      {"nans", std::nullopt},
      // Nothing but zero.
      {"0s", std::nullopt},
      {"0h0m", std::nullopt},
      {"0.0000000001s", std::nullopt},
      // Signs, leading zeros and a point without digits on both sides.
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"-0s5s", std::nullopt},
      {"05s", std::nullopt},
      {"00s", std::nullopt},
      {"5.s", std::nullopt},
      {".5m", std::nullopt},
      // Each unit once, larger units first.
      {"4s1s", std::nullopt},
      {"30s1m", std::nullopt},
      {"1ms1s", std::nullopt},
      {"1m1h", std::nullopt},
      {"5ms5ms", std::nullopt},
      // Each part below its bound: no total near the nanosecond range.
      {"1000h", std::nullopt},
      {"10000m", std::nullopt},
      {"100000s", std::nullopt},
      {"100000000ms", std::nullopt},
      {"9999999999999999999999h", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_duration(c.text);
    // Compares both directions, a text wrongly taken and one wrongly refused, and stops on a
    // mismatch, so that expected holds a value whenever parsed does below.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

// The floor holds for one part alone, decided on the digits: a part just
// above 5s counts even where its product rounds down, and one just below
// does not where it would round up.
TEST(ParseOptions, RefreshFloorIsReachedByOnePart) {
  struct Case {
    const char* refresh;
    bool taken;
  };
  // 5 seconds are 0.08333... minutes or 0.0013888... hours, endless fractions, so the long rows
  // differ from the floor only in their last digit: ...333m lies below it and ...334m above. Sums
  // do not count: 4s1000ms makes 5s and 0.001388h1s makes 4.9968s + 1s = 5.9968s, yet no part
  // reaches 5s alone. Zero parts beside one that does are harmless, as in 0h0m5s.
  const Case cases[] = {
      {"5s", true},
      {"5000ms", true},
      {"4.999s", false},
      {"4999.999ms", false},
      {"4s1000ms", false},
      {"0h0m5s", true},
      {"0.084m", true},
      {"0.08333334m", true},
      {"0.0833333333333333333333m", false},
      {"0.0833333333333333333334m", true},
      {"0.0014h", true},
      {"0.00138889h", true},
      {"0.0013888888888888888888h", false},
      {"0.0013888888888888888889h", true},
      {"0.001388h1s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refresh);
    auto parsed = parse({"-host", "b", "-refresh", c.refresh});
    EXPECT_EQ(parsed.has_value(), c.taken);
    if (parsed) {
      // A part accepted on its digits must not end up below the floor once it is turned into
      // nanoseconds.
      EXPECT_GE(parsed->refresh, 5s);
    }
  }
}

}  // namespace
}  // namespace ladewartd
