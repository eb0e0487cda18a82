#include "ladewartd/options.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>

namespace ladewartd {
namespace {

enum class Field { kAllowHost, kHost, kListen, kTokenFile, kIdleClose };

// Sorted by name: the summary lists them in this order.
const std::array<core::OptionSpec, 5> kOptions = {{
    {"allow-host", "NAME",
     "also accept requests whose Host is NAME (repeatable; loopback names and the listen "
     "address are always accepted)",
     ""},
    {"host", "HOST", "address of the Enpal Box (required)", ""},
    {"idle-close", "DURATION", "close the browser after this long without requests", "10m"},
    {"listen", "ADDR:PORT", "address and port of the HTTP API", "127.0.0.1:8468"},
    {"token-file", "PATH",
     "file holding the token that requests must send as \"Authorization: Bearer <token>\"", ""},
}};
// The field of each entry of kOptions, in the same order.
constexpr std::array<Field, 5> kFields = {Field::kAllowHost, Field::kHost, Field::kIdleClose,
                                          Field::kListen, Field::kTokenFile};

core::Status set_field(Options& options, Field field, std::string_view value) {
  switch (field) {
    case Field::kAllowHost:
      if (value.empty()) return core::fail("empty host name");
      options.allow_hosts.emplace_back(value);
      return {};
    case Field::kHost:
      options.host = std::string(value);
      return {};
    case Field::kListen: {
      core::Result<ListenAddress> address = parse_listen_address(value);
      if (!address) return core::fail(address.error());
      options.listen = *address;
      return {};
    }
    case Field::kTokenFile:
      options.token_file = std::string(value);
      return {};
    case Field::kIdleClose: {
      core::Result<std::chrono::nanoseconds> duration = parse_duration(value);
      if (!duration) return core::fail(duration.error());
      options.idle_close = *duration;
      return {};
    }
  }
  return {};
}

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

core::Result<ListenAddress> parse_listen_address(std::string_view text) {
  const std::string invalid = "invalid listen address \"" + std::string(text) +
                              "\" (want ADDR:PORT, e.g. 127.0.0.1:8468)";
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return core::fail(invalid);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return core::fail(invalid);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return core::fail(invalid);  // an IPv6 address needs its brackets
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return core::fail(invalid);
  }
  return ListenAddress{std::string(host), port};
}

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::expected<Options, ParseExit> parse_options(std::span<const std::string> args,
                                                std::string_view default_token_file) {
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  auto fail_with = [&](std::string_view message) {
    return std::unexpected(core::usage_error(message, program, kOptions));
  };
  Options options;
  auto parsed = core::parse_options(args, kOptions,
                                    [&options](std::size_t index, std::string_view value) {
                                      return set_field(options, kFields[index], value);
                                    });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed < args.size()) return fail_with("unexpected argument: " + args[*parsed]);
  if (options.host.empty()) return fail_with("-host is required");
  if (options.token_file.empty()) options.token_file = std::string(default_token_file);
  if (!is_loopback(options.listen.host) && options.token_file.empty()) {
    return fail_with("refusing to listen on " + options.listen.host +
                         " without -token-file: anyone who can reach that address could "
                         "press the wallbox's buttons");
  }
  return options;
}

}  // namespace ladewartd
