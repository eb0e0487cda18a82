#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/option_parser.h"
#include "ladewartd/http/listen_address.h"
#include "ladewartd/mqtt/mqtt_settings.h"

namespace ladewartd {

struct ServiceSettings;

// The options of the service's command line. Each field's initializer is
// the option's default, written only here: the summary (-h) shows it from
// the field, and service_settings() hands it on to the rooms, none of which
// keeps a default of its own for it.
struct Options {
  std::string host;                                  // -host: the box; required
  ListenAddress listen{"127.0.0.1", 8468};           // -listen ADDR:PORT
  std::string token_file;                            // -token-file; empty: no token
  std::vector<std::string> allow_hosts;              // -allow-host, repeatable; none
  std::chrono::nanoseconds idle_close{std::chrono::minutes(10)};  // -idle-close
  std::chrono::nanoseconds refresh{0};               // -refresh; zero: off
  bool refresh_given = false;
  std::string mqtt_url;                              // -mqtt; empty: no MQTT
  std::string mqtt_ca_file;                          // -mqtt-ca-file
  std::string mqtt_user;                             // -mqtt-user
  std::string mqtt_password_file;                    // -mqtt-password-file
  std::string mqtt_prefix = "ladewart";              // -mqtt-prefix
  std::string mqtt_discovery_prefix = "homeassistant";  // -mqtt-discovery-prefix; empty: off
  std::string state_dir;                             // -state-dir; empty: the log in memory
  int history_days = 400;                            // -history-days
  // -probe ADDR:PORT: only ask the service there for /healthz (the
  // container's health check) and exit; no other option is needed then.
  std::optional<ListenAddress> probe;
  // -ingress-listen ADDR:PORT and -ingress-peer ADDR, given together: a
  // second listener for one reverse proxy (Home Assistant's ingress); none
  // without them.
  std::optional<ListenAddress> ingress_listen;
  std::string ingress_peer;  // a numeric address, as inet_ntop writes it

  bool operator==(const Options&) const = default;
};

// The shortest refresh, and the one that -mqtt brings when -refresh is not
// given (a state that changes rarely, published within a minute).
inline constexpr std::chrono::seconds kMinRefresh{5};
inline constexpr std::chrono::seconds kMqttRefresh{60};
// The longest the charging log keeps its rows: ten years, far more than any
// box's life needs, and a bound no date arithmetic comes near overflowing.
inline constexpr int kMaxHistoryDays = 3660;

// Parsing ended the program (see core::ParseExit).
using ParseExit = core::ParseExit;

// Reads the options from `args` (args[0] is the program name as typed), in
// the syntax of core::parse_options, the same as Ladewart's. Unlike
// Ladewart, arguments left after the options are refused: the service takes
// none, so one is a mistake in the unit file.
// Checks the values too: -host is required, -listen must be ADDR:PORT, a
// non-loopback address needs a token (an open port on the home network
// that presses the wallbox's buttons for anyone is not what anyone wants).
// -allow-host adds one more name each time it is given.
//
// `default_token_file` is the token file when -token-file is not given:
// main passes the systemd credential ($CREDENTIALS_DIRECTORY/token) when
// there is one, so that the token never has to be readable by the
// service's dynamic user from /etc. `default_mqtt_password_file` is the
// same for -mqtt-password-file (credential mqtt-password), used only with
// -mqtt-user.
//
// `default_state_dir` is the state directory when -state-dir is not given:
// main passes $STATE_DIRECTORY, which systemd sets from StateDirectory=.
// -history-days is a whole number from 1 to kMaxHistoryDays.
//
// With -probe nothing else is checked or required: the probe runs alone.
// -ingress-listen and -ingress-peer come together or not at all; the peer is
// one numeric IPv4 or IPv6 address. The ingress listener needs no token
// wherever it listens: only its peer gets in.
//
// -refresh is 0 or at least kMinRefresh; -mqtt without -refresh refreshes
// every kMqttRefresh. The other -mqtt-* options need -mqtt, -mqtt-ca-file an
// mqtts:// broker, -mqtt-password-file -mqtt-user; the prefixes are topic
// levels without wildcards.
std::expected<Options, ParseExit> parse_options(std::span<const std::string> args,
                                                std::string_view default_token_file = {},
                                                std::string_view default_mqtt_password_file = {},
                                                std::string_view default_state_dir = {});

// "Usage of <program>:" and one entry per option, sorted by name; an
// option's default is its field's value in Options{}.
std::string option_summary(std::string_view program);

// One option as `options` have it, in the order of the summary.
struct OptionValue {
  std::string_view name;  // without dashes
  // As it would be written on the command line ("10m", "127.0.0.1:8468");
  // empty: not given and no default. A secret's is "set" or "not set".
  std::string value;
  // The option names a secret (a file holding a token or password): its
  // value is not shown, only whether it is set.
  bool secret = false;
};
std::vector<OptionValue> option_values(const Options& options);

// The service's settings from the options: the box's address, the token
// and MQTT password read from their files, the wallbox's jobs and their
// bound. `version` is the service's, for Home Assistant's device. An error
// when a file cannot be read.
core::Result<ServiceSettings> service_settings(const Options& options, std::string_view version);

// "10m", "30s", "1h30m", "1.5h", "250ms": numbers (fractions allowed, no
// sign, no leading zeros) each with a unit, h, m, s or ms, each unit at most
// once and larger units first; below 1000h, 10000m, 100000s, 100000000ms
// each. Must be positive.
core::Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace ladewartd
