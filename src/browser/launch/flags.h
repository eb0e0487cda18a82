#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "browser/launch/launch_settings.h"

namespace browser::launch {

// Sets the switch `name` (no dashes) to `value`, replacing an earlier value.
LaunchOption browser_flag(std::string name, FlagValue value);
// Sets the switch `name` to `value` for a headless shell only (see
// LaunchSettings::headless_shell_flags).
LaunchOption headless_shell_flag(std::string name, FlagValue value);
// Sets "window-size" to the text "W,H".
LaunchOption window_size_flag(int width, int height);
// Uses `path` as the browser executable instead of the one found along PATH.
LaunchOption exec_path_option(std::string path);
// Replaces the 20-second limit for the endpoint line.
LaunchOption endpoint_read_limit_option(std::chrono::nanoseconds limit);
// Drives the browser over its debugging pipe instead of a TCP port: sets
// the switch "remote-debugging-pipe", which is what the launch goes by
// (uses_pipe_transport). No port is opened and no endpoint line awaited;
// the launched browser comes with the parent's ends of the pipe.
LaunchOption pipe_transport_option();

// The switches every browser scope of this program starts from, in order:
// headless, quiet, no first-run chores, no background activity that could
// slow or disturb a short scripted visit.
std::vector<LaunchOption> default_launch_options();

// The feature lists of the default launch. The browser reads only the first
// --enable-features and --disable-features it is given, so a caller that
// wants more features sets the flag to one of these plus its own.
inline constexpr std::string_view kDefaultEnabledFeatures = "NetworkService,NetworkServiceInProcess";
inline constexpr std::string_view kDefaultDisabledFeatures =
    "site-per-process,Translate,BlinkGenPropertyTrees";

// The switch arguments of the table, in the table's (unspecified) order.
std::vector<std::string> flag_arguments(const FlagTable& flags);

// Whether the flag table supplies the profile directory ("user-data-dir"
// with a text value); otherwise the launch creates a fresh one.
bool profile_supplied(const FlagTable& flags);

// Whether the table switches the pipe transport on ("remote-debugging-pipe"
// true). A text value (Chromium's "cbor") is not this transport.
bool uses_pipe_transport(const FlagTable& flags);

// The full argument list after the executable: the switches, then the
// launcher's own arguments in fixed order: --user-data-dir for a fresh
// profile (when `fresh_profile_dir` is not empty), --no-sandbox for the
// superuser unless the table mentions "no-sandbox" at all,
// --remote-debugging-port=0 unless the table has "remote-debugging-port" or
// uses the pipe transport, and the first page about:blank.
std::vector<std::string> browser_arguments(const FlagTable& flags,
                                           const std::string& fresh_profile_dir, bool superuser);

}  // namespace browser::launch
