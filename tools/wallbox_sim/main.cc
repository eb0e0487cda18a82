// wallbox-sim: serves a stand-in for the Enpal box's wallbox page on
// loopback, so that Ladewart can be tried and tested without a box.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wallbox_sim/simulator.h"

namespace {

// Goes to standard output for --help and to standard error after a bad command line.
constexpr std::string_view kUsage =
    "usage: wallbox-sim [options]\n"
    "  --port N              port to listen on (default 0: a free port, printed)\n"
    "  --host ADDR           address to listen on (default 127.0.0.1)\n"
    "  --status WORD         status shown at start (default Connected)\n"
    "  --mode Eco|Fast|Solar mode shown at start (default Eco)\n"
    "  --buttons-delay-ms N  draw the buttons N ms after the page has loaded\n"
    "  --no-status           never show a status or mode word\n"
    "  --blank-loads N       no status or mode word for the first N loads\n"
    "  --changed-page        a page as after a firmware update: another status\n"
    "                        word, and the start button labelled differently\n"
    "  --ready-file PATH     write the port to PATH once listening\n"
    "Stops on SIGINT or SIGTERM.\n";

// Accepts a whole non-negative decimal number only: "12x", "-1", an empty text and a value too
// large for int all give nullopt.
std::optional<int> parse_count(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// An empty ready_file means that no file is written.
struct Parsed {
  wallbox_sim::Options options;
  std::string ready_file;
  bool help = false;
};

// Returns the options, or an error line for standard error.
std::expected<Parsed, std::string> parse_args(const std::vector<std::string_view>& args) {
  // Options are read from left to right, so a repeated one takes its last value and one not given
  // keeps the default from Options. --help does not end the loop, so a bad option after it is
  // still reported.
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so "--status=a=b" gives the value "a=b". Only arguments starting
    // with "--" are split.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (arg == "--no-status") {
      // A value is refused here, so that "--no-status=false" is not taken as switching the option
      // on.
      if (inline_value) return std::unexpected("--no-status takes no value");
      parsed.options.no_status = true;
      continue;
    }
    if (arg == "--changed-page") {
      if (inline_value) return std::unexpected("--changed-page takes no value");
      parsed.options.changed_page = true;
      continue;
    }
    // From here on every option needs a value. "--host=" supplies an empty one, while a bare
    // "--host" at the end of the line is an error.
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Advancing i consumes the value, so the loop does not read it as an option, even if it
      // starts with dashes.
      value = args[++i];
    } else {
      return std::unexpected(std::string(arg) + " needs a value");
    }
    // Called only by the numeric options, so a word given to --status or --host is never parsed as
    // a number.
    const auto count = [&]() -> std::expected<int, std::string> {
      auto n = parse_count(value);
      if (!n) return std::unexpected(std::string(arg) + ": not a number: " + std::string(value));
      return *n;
    };
    if (arg == "--port") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      // parse_count has already refused negative numbers, so only the upper end is left to check.
      if (*n > 65535) return std::unexpected("--port: out of range: " + std::string(value));
      parsed.options.port = *n;
    } else if (arg == "--host") {
      parsed.options.host = value;
    } else if (arg == "--status") {
      parsed.options.status = value;
    } else if (arg == "--mode") {
      // The comparison is case-sensitive: "eco" is refused.
      if (value != "Eco" && value != "Fast" && value != "Solar") {
        return std::unexpected("--mode must be Eco, Fast or Solar");
      }
      parsed.options.mode = value;
    } else if (arg == "--buttons-delay-ms") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      parsed.options.buttons_delay = std::chrono::milliseconds(*n);
    } else if (arg == "--blank-loads") {
      auto n = count();
      if (!n) return std::unexpected(n.error());
      parsed.options.blank_loads = *n;
    } else if (arg == "--ready-file") {
      parsed.ready_file = value;
    } else {
      return std::unexpected("unknown option: " + std::string(arg));
    }
  }
  return parsed;
}

// Written under a temporary name and renamed, so a script that waits for the
// file never reads it half-written.
bool write_ready_file(const std::string& path, int port) {
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces an older file in one step.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    // Writes are buffered, so an error such as a full disk may show only at the flush. The
    // enclosing block closes the stream before the rename.
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_args(args);
  if (!parsed) {
    std::cerr << "wallbox-sim: " << parsed.error() << "\n" << kUsage;
    // Status 2 marks a bad command line; failures after parsing return 1.
    return 2;
  }
  if (parsed->help) {
    std::cout << kUsage;
    return 0;
  }

  // The signals are taken by sigwait below; blocked before any server
  // thread exists, so every thread inherits the mask and none is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  wallbox_sim::Simulator simulator(parsed->options);
  auto port = simulator.start();
  if (!port) {
    std::cerr << "wallbox-sim: " << port.error().text() << "\n";
    return 1;
  }
  // endl flushes, so a script reading this through a pipe sees the address at once.
  std::cout << "wallbox-sim listening on " << simulator.host_port() << std::endl;
  // Comes after start(), which supplies the port number to write; whoever finds the file can rely
  // on the start having succeeded.
  if (!parsed->ready_file.empty() && !write_ready_file(parsed->ready_file, *port)) {
    std::cerr << "wallbox-sim: cannot write " << parsed->ready_file << "\n";
    return 1;
  }

  int signal_number = 0;
  // Blocks the main thread until a stop signal comes. One that arrived during startup has stayed
  // pending because of the mask, so sigwait returns at once and the simulator is still stopped in
  // order.
  sigwait(&stop_signals, &signal_number);
  simulator.stop();
  return 0;
}
