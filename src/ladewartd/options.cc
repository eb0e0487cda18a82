#include "ladewartd/options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

namespace ladewartd {
namespace {

// An MQTT topic prefix: topics are built on it, so a wildcard or an empty
// level in it would subscribe to, or publish on, topics not meant.
core::Status check_topic_prefix(std::string_view option, std::string_view prefix) {
  const bool bad = prefix.empty() || prefix.front() == '/' || prefix.back() == '/' ||
                   prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos ||
                   prefix.find("//") != std::string_view::npos;
  if (bad) {
    return core::fail("invalid " + std::string(option) + " \"" + std::string(prefix) +
                      "\" (want topic levels without wildcards, e.g. ladewart or home/garage)");
  }
  return {};
}

// The setters: what an option's value does to the options, or why it is
// refused. set_text<> for the options whose text is taken as it is.

template <std::string Options::*field>
core::Status set_text(Options& options, std::string_view value) {
  options.*field = std::string(value);
  return {};
}

core::Status set_allow_host(Options& options, std::string_view value) {
  if (value.empty()) return core::fail("empty host name");
  options.allow_hosts.emplace_back(value);
  return {};
}

core::Status set_history_days(Options& options, std::string_view value) {
  int days = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || days < 1 ||
      days > kMaxHistoryDays) {
    return core::fail("invalid -history-days \"" + std::string(value) +
                      "\" (want a whole number of days from 1 to " +
                      std::to_string(kMaxHistoryDays) + ")");
  }
  options.history_days = days;
  return {};
}

core::Status set_idle_close(Options& options, std::string_view value) {
  core::Result<std::chrono::nanoseconds> duration = parse_duration(value);
  if (!duration) return core::fail(duration.error());
  options.idle_close = *duration;
  return {};
}

core::Status set_listen(Options& options, std::string_view value) {
  core::Result<ListenAddress> address = parse_listen_address(value);
  if (!address) return core::fail(address.error());
  options.listen = *address;
  return {};
}

core::Status set_mqtt(Options& options, std::string_view value) {
  core::Result<MqttEndpoint> endpoint = parse_mqtt_url(value);
  if (!endpoint) return core::fail(endpoint.error());
  options.mqtt_url = std::string(value);
  return {};
}

core::Status set_mqtt_discovery_prefix(Options& options, std::string_view value) {
  if (!value.empty()) {
    if (core::Status ok = check_topic_prefix("-mqtt-discovery-prefix", value); !ok) return ok;
  }
  options.mqtt_discovery_prefix = std::string(value);
  return {};
}

core::Status set_mqtt_prefix(Options& options, std::string_view value) {
  if (core::Status ok = check_topic_prefix("-mqtt-prefix", value); !ok) return ok;
  options.mqtt_prefix = std::string(value);
  return {};
}

core::Status set_mqtt_user(Options& options, std::string_view value) {
  if (value.empty()) return core::fail("empty MQTT user name");
  options.mqtt_user = std::string(value);
  return {};
}

core::Status set_refresh(Options& options, std::string_view value) {
  if (value == "0") {
    options.refresh = std::chrono::nanoseconds::zero();
  } else {
    core::Result<std::chrono::nanoseconds> duration = parse_duration(value);
    if (!duration) return core::fail(duration.error());
    // Each read is a page load on the box; more often than this only
    // keeps its small web server busy.
    if (*duration < kMinRefresh) {
      return core::fail("-refresh must be at least 5s (or 0: only when asked)");
    }
    options.refresh = *duration;
  }
  options.refresh_given = true;
  return {};
}

core::Status set_ingress_listen(Options& options, std::string_view value) {
  core::Result<ListenAddress> address = parse_listen_address(value);
  if (!address) return core::fail(address.error());
  options.ingress_listen = *address;
  return {};
}

core::Status set_ingress_peer(Options& options, std::string_view value) {
  // Compared with each connection's address as the system gives it, so a
  // name (resolved once, perhaps to another address later) will not do;
  // written back in the one form inet_ntop gives.
  std::optional<std::string> peer = numeric_address(value);
  if (!peer) {
    return core::fail("invalid -ingress-peer \"" + std::string(value) +
                      "\" (want one IPv4 or IPv6 address, e.g. 172.30.32.2)");
  }
  // The listener takes this address's connections without a token, and
  // whatever Host they name. An unspecified address is never a peer's; a
  // mapped one (::ffff:a.b.c.d) never the address a connection comes from;
  // and 127.0.0.1 and ::1 are where every local program, a browser showing
  // a rebound page included, connects from.
  if (*peer == "0.0.0.0" || *peer == "::" || peer->starts_with("::ffff:") ||
      *peer == "127.0.0.1" || *peer == "::1") {
    return core::fail("invalid -ingress-peer \"" + std::string(value) +
                      "\" (want the proxy's own address, e.g. 172.30.32.2; not an unspecified "
                      "or IPv4-mapped address, nor 127.0.0.1 or ::1, which every local program "
                      "connects from)");
  }
  options.ingress_peer = *peer;
  return {};
}

core::Status set_probe(Options& options, std::string_view value) {
  core::Result<ListenAddress> address = parse_listen_address(value);
  if (!address) return core::fail(address.error());
  options.probe = *address;
  return {};
}

core::Status set_state_dir(Options& options, std::string_view value) {
  if (value.empty()) return core::fail("empty state directory");
  options.state_dir = std::string(value);
  return {};
}

// One row per option: how the summary shows it, and its setter. Sorted by
// name: the summary lists them in this order. A new option is one row here
// (and its field in Options).
struct OptionRow {
  core::OptionSpec option;  // name, value word, help, default
  core::Status (*set)(Options& options, std::string_view value);
};

constexpr OptionRow kRows[] = {
    {{"allow-host", "NAME",
      "also accept requests whose Host is NAME (repeatable; loopback names and the listen "
      "address are always accepted)",
      ""},
     set_allow_host},
    {{"history-days", "N", "keep the charging log's entries this many days", "400"},
     set_history_days},
    {{"host", "HOST", "address of the Enpal Box (required)", ""}, set_text<&Options::host>},
    {{"idle-close", "DURATION", "close the browser after this long without requests", "10m"},
     set_idle_close},
    {{"ingress-listen", "ADDR:PORT",
      "address and port of a second listener for Home Assistant's ingress proxy: no token, "
      "only -ingress-peer gets in (needs -ingress-peer)",
      ""},
     set_ingress_listen},
    {{"ingress-peer", "ADDR",
      "the one address the ingress listener takes connections from (needs -ingress-listen)", ""},
     set_ingress_peer},
    {{"listen", "ADDR:PORT", "address and port of the HTTP API", "127.0.0.1:8468"}, set_listen},
    {{"mqtt", "URL",
      "MQTT broker to publish the state to and take commands from: mqtt://HOST[:PORT] or "
      "mqtts://HOST[:PORT] (TLS)",
      ""},
     set_mqtt},
    {{"mqtt-ca-file", "PATH",
      "certificate authority of an mqtts:// broker (default: the system's store)", ""},
     set_text<&Options::mqtt_ca_file>},
    {{"mqtt-discovery-prefix", "PREFIX",
      "topic prefix of Home Assistant's MQTT discovery (empty: no discovery)", "homeassistant"},
     set_mqtt_discovery_prefix},
    {{"mqtt-password-file", "PATH", "file holding the MQTT password (needs -mqtt-user)", ""},
     set_text<&Options::mqtt_password_file>},
    {{"mqtt-prefix", "PREFIX", "prefix of the service's MQTT topics", "ladewart"}, set_mqtt_prefix},
    {{"mqtt-user", "NAME", "MQTT user name (default: none, anonymous)", ""}, set_mqtt_user},
    {{"probe", "ADDR:PORT",
      "only ask the service listening there whether it is healthy (GET /healthz); exit 0 if "
      "so, 1 if not",
      ""},
     set_probe},
    {{"refresh", "DURATION",
      "read the wallbox this often to keep its state (at least 5s; 0: only when asked)",
      "0, or 60s with -mqtt"},
     set_refresh},
    {{"state-dir", "DIR",
      "directory of the charging log (charging-log.sqlite3); without one the log is kept in "
      "memory while the service runs",
      "$STATE_DIRECTORY"},
     set_state_dir},
    {{"token-file", "PATH",
      "file holding the token that requests must send as \"Authorization: Bearer <token>\"", ""},
     set_text<&Options::token_file>},
};

// The rows' options, for the parser and the summary.
constexpr auto kOptions = [] {
  std::array<core::OptionSpec, std::size(kRows)> options{};
  for (std::size_t i = 0; i < options.size(); ++i) options[i] = kRows[i].option;
  return options;
}();

}  // namespace

std::string option_summary(std::string_view program) {
  return core::option_summary(program, kOptions);
}

core::Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string invalid = "invalid duration \"" + std::string(text) + "\"";
  if (text.empty()) return core::fail(invalid);
  double total_seconds = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    double number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number,
                                     std::chars_format::fixed);
    if (ec != std::errc() || !std::isfinite(number) || number < 0) return core::fail(invalid);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    double unit = 0;
    if (rest.starts_with("ms")) {
      unit = 0.001;
      rest.remove_prefix(2);
    } else if (rest.starts_with("s")) {
      unit = 1;
      rest.remove_prefix(1);
    } else if (rest.starts_with("m")) {
      unit = 60;
      rest.remove_prefix(1);
    } else if (rest.starts_with("h")) {
      unit = 3600;
      rest.remove_prefix(1);
    } else {
      return core::fail(invalid);
    }
    total_seconds += number * unit;
  }
  // A year is more than any idle time anyone means; beyond it the
  // nanosecond count would eventually overflow.
  if (!(total_seconds > 0) || total_seconds > 366.0 * 24 * 3600) return core::fail(invalid);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(total_seconds));
}

std::expected<Options, ParseExit> parse_options(std::span<const std::string> args,
                                                std::string_view default_token_file,
                                                std::string_view default_mqtt_password_file,
                                                std::string_view default_state_dir) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  auto fail_with = [&](std::string_view message) {
    return std::unexpected(core::usage_error(message, program, kOptions));
  };
  Options options;
  auto parsed = core::parse_options(args, kOptions,
                                    [&options](std::size_t index, std::string_view value) {
                                      return kRows[index].set(options, value);
                                    });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed < args.size()) return fail_with("unexpected argument: " + args[*parsed]);
  if (options.probe) return options;
  if (options.host.empty()) return fail_with("-host is required");
  if (options.token_file.empty()) options.token_file = std::string(default_token_file);
  if (options.state_dir.empty()) options.state_dir = std::string(default_state_dir);
  if (!is_loopback(options.listen.host) && options.token_file.empty()) {
    return fail_with("refusing to listen on " + options.listen.host +
                         " without -token-file: anyone who can reach that address could "
                         "press the wallbox's buttons");
  }
  if (options.ingress_listen.has_value() != !options.ingress_peer.empty()) {
    return fail_with(options.ingress_listen ? "-ingress-listen needs -ingress-peer"
                                            : "-ingress-peer needs -ingress-listen");
  }
  if (options.mqtt_url.empty()) {
    // Settings for a broker that is not there are a mistake that would
    // otherwise pass unnoticed.
    const std::pair<bool, std::string_view> needs_mqtt[] = {
        {!options.mqtt_ca_file.empty(), "-mqtt-ca-file"},
        {!options.mqtt_user.empty(), "-mqtt-user"},
        {!options.mqtt_password_file.empty(), "-mqtt-password-file"},
    };
    for (const auto& [given, name] : needs_mqtt) {
      if (given) return fail_with(std::string(name) + " needs -mqtt");
    }
  } else {
    if (!options.refresh_given) options.refresh = kMqttRefresh;
    if (!options.mqtt_ca_file.empty() && !parse_mqtt_url(options.mqtt_url)->tls) {
      return fail_with("-mqtt-ca-file needs an mqtts:// broker");
    }
    if (options.mqtt_password_file.empty() && !options.mqtt_user.empty()) {
      options.mqtt_password_file = std::string(default_mqtt_password_file);
    }
    if (!options.mqtt_password_file.empty() && options.mqtt_user.empty()) {
      return fail_with("-mqtt-password-file needs -mqtt-user");
    }
  }
  return options;
}

}  // namespace ladewartd
