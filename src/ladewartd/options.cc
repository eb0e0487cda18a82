#include "ladewartd/options.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>

namespace ladewartd {
namespace {

enum class Field { kAllowHost, kHost, kListen, kTokenFile, kIdleClose };

struct OptionInfo {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::string_view default_text;  // shown as "(default ...)"; empty: none shown
  Field field;
};

// Sorted by name: the summary lists them in this order.
const std::array<OptionInfo, 5> kOptions = {{
    {"allow-host", "NAME",
     "also accept requests whose Host is NAME (repeatable; loopback names and the listen "
     "address are always accepted)",
     "", Field::kAllowHost},
    {"host", "HOST", "address of the Enpal Box (required)", "", Field::kHost},
    {"idle-close", "DURATION", "close the browser after this long without requests", "10m",
     Field::kIdleClose},
    {"listen", "ADDR:PORT", "address and port of the HTTP API", "127.0.0.1:8468",
     Field::kListen},
    {"token-file", "PATH",
     "file holding the token that requests must send as \"Authorization: Bearer <token>\"", "",
     Field::kTokenFile},
}};

const OptionInfo* find_option(std::string_view name) {
  for (const OptionInfo& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::unexpected<ParseExit> fail_with(std::string_view message, std::string_view program) {
  std::string text(message);
  text += '\n';
  text += option_summary(program);
  return std::unexpected(ParseExit{2, std::move(text)});
}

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
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const OptionInfo& option : kOptions) {
    text += "  -";
    text += option.name;
    text += ' ';
    text += option.value_name;
    text += "\n    \t";
    text += option.help;
    if (!option.default_text.empty()) {
      text += " (default ";
      text += option.default_text;
      text += ')';
    }
    text += '\n';
  }
  return text;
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
  std::string_view program = args.empty() ? std::string_view() : std::string_view(args[0]);
  Options options;
  std::size_t next = 1;
  while (next < args.size()) {
    std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail_with("bad flag syntax: " + std::string(arg), program);
    }
    ++next;

    bool has_value = false;
    std::string_view value;
    if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    const OptionInfo* option = find_option(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        return std::unexpected(ParseExit{0, option_summary(program)});
      }
      return fail_with("flag provided but not defined: -" + std::string(name), program);
    }
    if (!has_value) {
      if (next >= args.size()) {
        return fail_with("flag needs an argument: -" + std::string(name), program);
      }
      value = args[next];
      ++next;
    }
    core::Status set = set_field(options, option->field, value);
    if (!set) {
      return fail_with("invalid value \"" + std::string(value) + "\" for flag -" +
                           std::string(name) + ": " + set.error().text(),
                       program);
    }
  }
  if (next < args.size()) {
    return fail_with("unexpected argument: " + args[next], program);
  }
  if (options.host.empty()) return fail_with("-host is required", program);
  if (options.token_file.empty()) options.token_file = std::string(default_token_file);
  if (!is_loopback(options.listen.host) && options.token_file.empty()) {
    return fail_with("refusing to listen on " + options.listen.host +
                         " without -token-file: anyone who can reach that address could "
                         "press the wallbox's buttons",
                     program);
  }
  return options;
}

}  // namespace ladewartd
