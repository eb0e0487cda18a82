#include "ladewartd/options.h"

#include "ladewartd/api/token.h"
#include "ladewartd/service.h"
#include "wallbox/jobs.h"
#include "wallbox/page_report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

// A duration's grammar, shared by every DURATION option and matched
// character for character by the add-on's pattern for `refresh` (the
// Supervisor refuses there what the service would refuse here): each unit
// at most once and larger units first, a number as `0` or without leading
// zeros, an optional fraction, no sign, no exponent. The digits before the
// point are bounded per unit, which also keeps any total far from the
// nanosecond count's range.
struct DurationUnit {
  std::string_view name;
  std::int64_t nanoseconds;
  std::size_t max_digits;
};

constexpr DurationUnit kDurationUnits[] = {
    {"h", 3'600'000'000'000, 3},
    {"m", 60'000'000'000, 4},
    {"s", 1'000'000'000, 5},
    {"ms", 1'000'000, 8},
};

struct DurationPart {
  const DurationUnit* unit;
  std::int64_t whole;
  std::string_view fraction;  // the digits after the point, perhaps none
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::vector<DurationPart>> duration_parts(std::string_view text) {
  std::vector<DurationPart> parts;
  const DurationUnit* next_unit = std::begin(kDurationUnits);
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits == 0 || (digits > 1 && text.front() == '0')) return std::nullopt;
    DurationPart part{nullptr, 0, {}};
    const std::string_view whole = text.substr(0, digits);
    text.remove_prefix(digits);
    if (text.starts_with('.')) {
      std::size_t fraction = 1;
      while (fraction < text.size() && is_digit(text[fraction])) ++fraction;
      if (fraction == 1) return std::nullopt;
      part.fraction = text.substr(1, fraction - 1);
      text.remove_prefix(fraction);
    }
    // The units still allowed, in order; "ms" also starts with "m".
    for (const DurationUnit* unit = next_unit; unit != std::end(kDurationUnits); ++unit) {
      const bool is_ms = unit->name == "m" && text.starts_with("ms");
      if (text.starts_with(unit->name) && !is_ms) {
        part.unit = unit;
        break;
      }
    }
    if (part.unit == nullptr || whole.size() > part.unit->max_digits) return std::nullopt;
    for (char c : whole) part.whole = part.whole * 10 + (c - '0');
    text.remove_prefix(part.unit->name.size());
    next_unit = part.unit + 1;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Whether a part alone lasts at least `floor`, decided on its decimal digits
// rather than on a rounded product, as the add-on's pattern decides it.
bool part_reaches(const DurationPart& part, std::chrono::nanoseconds floor) {
  const std::int64_t unit = part.unit->nanoseconds;
  // What the fraction must still make up, in units of `unit`: rest / unit.
  std::int64_t rest = floor.count() - part.whole * unit;
  if (rest <= 0) return true;
  if (rest >= unit) return false;
  // Compare 0.fraction with rest / unit digit by digit, the quotient's
  // digits coming from long division.
  for (char c : part.fraction) {
    rest *= 10;
    const std::int64_t wanted = rest / unit;
    rest %= unit;
    if (c - '0' != wanted) return c - '0' > wanted;
  }
  return rest == 0;
}

std::chrono::nanoseconds part_length(const DurationPart& part) {
  const std::int64_t unit = part.unit->nanoseconds;
  double fraction = 0;
  if (!part.fraction.empty()) {
    // ".digits" as from_chars reads it: the view's own characters, point included.
    const char* first = part.fraction.data() - 1;
    std::from_chars(first, part.fraction.data() + part.fraction.size(), fraction,
                    std::chars_format::fixed);
  }
  return std::chrono::nanoseconds(part.whole * unit +
                                  std::llround(fraction * static_cast<double>(unit)));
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
    // keeps its small web server busy. One part must reach the floor by
    // itself: a sum of parts against a bound is beyond what the add-on's
    // pattern can check, and "4s1000ms" is no one's way to write 5s.
    const std::vector<DurationPart> parts = *duration_parts(value);
    if (std::none_of(parts.begin(), parts.end(),
                     [](const DurationPart& part) { return part_reaches(part, kMinRefresh); })) {
      return core::fail(
          "-refresh must be at least 5s, reached by one of its parts alone (or 0: only when asked)");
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

// How an option's value is written back: what option_values() shows and,
// for Options{}, the default the summary shows. Each writes a text the
// option's setter takes again.

std::string duration_text(std::chrono::nanoseconds duration) {
  using std::chrono::nanoseconds;
  // The largest unit that says it in a whole number, as people write it.
  constexpr std::pair<nanoseconds, std::string_view> kUnits[] = {
      {std::chrono::hours(1), "h"},
      {std::chrono::minutes(1), "m"},
      {std::chrono::seconds(1), "s"},
      {std::chrono::milliseconds(1), "ms"},
  };
  if (duration == nanoseconds::zero()) return "0";
  for (const auto& [unit, name] : kUnits) {
    if (duration % unit == nanoseconds::zero()) {
      return std::to_string(duration / unit) + std::string(name);
    }
  }
  return std::to_string(std::chrono::duration<double>(duration).count()) + "s";
}

template <auto field>
std::string value_text(const Options& options) {
  const auto& value = options.*field;
  using Value = std::remove_cvref_t<decltype(value)>;
  if constexpr (std::is_same_v<Value, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<Value, int>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<Value, std::chrono::nanoseconds>) {
    return duration_text(value);
  } else if constexpr (std::is_same_v<Value, ListenAddress>) {
    return format_listen_address(value);
  } else if constexpr (std::is_same_v<Value, std::optional<ListenAddress>>) {
    return value ? format_listen_address(*value) : "";
  } else {
    // The repeatable ones: each value once, as it would be given.
    static_assert(std::is_same_v<Value, std::vector<std::string>>);
    std::string joined;
    for (const std::string& item : value) joined += (joined.empty() ? "" : " ") + item;
    return joined;
  }
}

// One row per option: how the summary shows it, its setter, and its value
// in a set of options. Sorted by name: the summary lists them in this order.
// A new option is one row here and its field in Options; its default only
// on the field.
struct OptionRow {
  core::OptionSpec option;  // name, value word, help; the default is filled in from `value`
  core::Status (*set)(Options& options, std::string_view value);
  std::string (*value)(const Options& options);
  // Shown as the default instead of value(Options{}) where the default is
  // not one value: it depends on another option or the environment.
  std::string_view default_note = {};
  // A secret, a name that goes with one, or a file holding one:
  // option_values() says only whether it is set.
  bool secret = false;
};

// As the summary shows it: the default is the one the program falls back
// to, which only depends on -mqtt.
const std::string kRefreshNote =
    "0, or " + std::to_string(kMqttRefresh.count()) + "s with -mqtt";

const OptionRow kRows[] = {
    {{"allow-host", "NAME",
      "also accept requests whose Host is NAME (repeatable; loopback names and the listen "
      "address are always accepted)"},
     set_allow_host, value_text<&Options::allow_hosts>},
    {{"history-days", "N", "keep the charging log's entries this many days"}, set_history_days,
     value_text<&Options::history_days>},
    {{"host", "HOST", "address of the Enpal Box (required)"}, set_text<&Options::host>,
     value_text<&Options::host>},
    {{"idle-close", "DURATION", "close the browser after this long without requests"},
     set_idle_close, value_text<&Options::idle_close>},
    {{"ingress-listen", "ADDR:PORT",
      "address and port of a second listener for Home Assistant's ingress proxy: no token, "
      "only -ingress-peer gets in (needs -ingress-peer)"},
     set_ingress_listen, value_text<&Options::ingress_listen>},
    {{"ingress-peer", "ADDR",
      "the one address the ingress listener takes connections from (needs -ingress-listen)"},
     set_ingress_peer, value_text<&Options::ingress_peer>},
    {{"listen", "ADDR:PORT", "address and port of the HTTP API"}, set_listen,
     value_text<&Options::listen>},
    {{"mqtt", "URL",
      "MQTT broker to publish the state to and take commands from: mqtt://HOST[:PORT] or "
      "mqtts://HOST[:PORT] (TLS)"},
     set_mqtt, value_text<&Options::mqtt_url>},
    {{"mqtt-ca-file", "PATH",
      "certificate authority of an mqtts:// broker (default: the system's store)"},
     set_text<&Options::mqtt_ca_file>, value_text<&Options::mqtt_ca_file>},
    {{"mqtt-discovery-prefix", "PREFIX",
      "topic prefix of Home Assistant's MQTT discovery (empty: no discovery)"},
     set_mqtt_discovery_prefix, value_text<&Options::mqtt_discovery_prefix>},
    {{"mqtt-password-file", "PATH", "file holding the MQTT password (needs -mqtt-user)"},
     set_text<&Options::mqtt_password_file>, value_text<&Options::mqtt_password_file>, {},
     true},
    {{"mqtt-prefix", "PREFIX", "prefix of the service's MQTT topics"}, set_mqtt_prefix,
     value_text<&Options::mqtt_prefix>},
    {{"mqtt-user", "NAME", "MQTT user name (default: none, anonymous)"}, set_mqtt_user,
     value_text<&Options::mqtt_user>, {}, true},
    {{"probe", "ADDR:PORT",
      "only ask the service listening there whether it is healthy (GET /healthz); exit 0 if "
      "so, 1 if not"},
     set_probe, value_text<&Options::probe>},
    {{"refresh", "DURATION",
      "read the wallbox this often to keep its state (at least 5s; 0: only when asked)"},
     set_refresh, value_text<&Options::refresh>, kRefreshNote},
    {{"state-dir", "DIR",
      "directory of the charging log (charging-log.sqlite3); without one the log is kept in "
      "memory while the service runs"},
     set_state_dir, value_text<&Options::state_dir>, "$STATE_DIRECTORY"},
    {{"token-file", "PATH",
      "file holding the token that requests must send as \"Authorization: Bearer <token>\""},
     set_text<&Options::token_file>, value_text<&Options::token_file>, {}, true},
};

// The rows' options, for the parser and the summary, each with its
// default from Options{}. Made once, on first use; never changed after.
std::span<const core::OptionSpec> option_specs() {
  struct Specs {
    std::array<std::string, std::size(kRows)> defaults;
    std::array<core::OptionSpec, std::size(kRows)> specs;
    Specs() {
      const Options defaults_of;
      for (std::size_t i = 0; i < specs.size(); ++i) {
        defaults[i] = kRows[i].default_note.empty() ? kRows[i].value(defaults_of)
                                                    : std::string(kRows[i].default_note);
        specs[i] = kRows[i].option;
        specs[i].default_text = defaults[i];
      }
    }
  };
  static const Specs kSpecs;
  return kSpecs.specs;
}

}  // namespace

std::string option_summary(std::string_view program) {
  return core::option_summary(program, option_specs());
}

std::vector<OptionValue> option_values(const Options& options) {
  std::vector<OptionValue> values;
  for (const OptionRow& row : kRows) {
    std::string value = row.value(options);
    if (row.secret) value = value.empty() ? "not set" : "set";
    values.push_back({row.option.name, std::move(value), row.secret});
  }
  return values;
}

core::Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  std::optional<std::vector<DurationPart>> parts = duration_parts(text);
  if (!parts) return core::fail("invalid duration \"" + std::string(text) + "\"");
  std::chrono::nanoseconds total{0};
  for (const DurationPart& part : *parts) total += part_length(part);
  if (total <= std::chrono::nanoseconds::zero()) {
    return core::fail("invalid duration \"" + std::string(text) + "\"");
  }
  return total;
}

std::expected<Options, ParseExit> parse_options(std::span<const std::string> args,
                                                std::string_view default_token_file,
                                                std::string_view default_mqtt_password_file,
                                                std::string_view default_state_dir) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  auto fail_with = [&](std::string_view message) {
    return std::unexpected(core::usage_error(message, program, option_specs()));
  };
  Options options;
  auto parsed = core::parse_options(args, option_specs(),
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

core::Result<ServiceSettings> service_settings(const Options& options, std::string_view version) {
  // Every field an option feeds is set here, also where the option was not
  // given: the default lives on the Options field, not in the rooms.
  ServiceSettings settings;
  settings.box_url = "http://" + options.host + "/wallbox";
  settings.listen = options.listen;
  settings.allow_hosts = options.allow_hosts;
  settings.ingress_listen = options.ingress_listen;
  settings.ingress_peer = options.ingress_peer;
  settings.idle_close = options.idle_close;
  settings.refresh = options.refresh;
  settings.state_dir = options.state_dir;
  settings.history_days = options.history_days;
  settings.job_timeout = wallbox::job_timeout();
  settings.jobs = wallbox::browser_jobs(kPageTextUnits);
  settings.version = std::string(version);
  for (OptionValue& option : option_values(options)) {
    // -host may carry a user and password for the box ("user:pw@box").
    if (option.name == "host") option.value = option.value.substr(option.value.rfind('@') + 1);
    if (option.name == "mqtt") option.value = wallbox::without_credentials(option.value);
    settings.options_in_force.push_back(std::move(option));
  }
  if (!options.token_file.empty()) {
    core::Result<std::string> token = read_token_file(options.token_file);
    if (!token) return std::unexpected(std::move(token.error()));
    settings.token = std::move(*token);
  }
  if (!options.mqtt_url.empty()) {
    MqttSettings mqtt;
    mqtt.url = options.mqtt_url;
    mqtt.ca_file = options.mqtt_ca_file;
    mqtt.user = options.mqtt_user;
    mqtt.prefix = options.mqtt_prefix;
    mqtt.discovery_prefix = options.mqtt_discovery_prefix;
    mqtt.client_id = mqtt_client_id(options.host);
    mqtt.box_url = settings.box_url;
    mqtt.version = std::string(version);
    if (!options.mqtt_password_file.empty()) {
      core::Result<std::string> password =
          read_secret_file(options.mqtt_password_file, "MQTT password file");
      if (!password) return std::unexpected(std::move(password.error()));
      mqtt.password = std::move(*password);
    }
    settings.mqtt = std::move(mqtt);
  }
  return settings;
}

}  // namespace ladewartd
