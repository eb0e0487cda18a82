/*
 * Turns launch options into the browser's command line. Each option is a function that writes into
 * LaunchSettings, mostly into its flag table, where a later write to the same name replaces the
 * earlier one. Once the options have been applied, browser_arguments prints the table and adds the
 * launcher's own arguments where the table leaves room for them. The two predicates read the same
 * table, so the launch and the command line agree on profile and transport.
 */
#include "browser/launch/flags.h"

#include <utility>

namespace browser::launch {

LaunchOption browser_flag(std::string name, FlagValue value) {
  // The captured name and value are copied into the table, not moved, so one option can be applied
  // to several settings.
  return [name = std::move(name), value = std::move(value)](LaunchSettings& settings) {
    settings.flags[name] = value;
  };
}

// launch_browser lays this table over the main one once it knows the program is a headless shell,
// so its value wins there whichever option ran first. The launch asks about the profile and the
// pipe in the main table only, so those two switches belong in browser_flag.
LaunchOption headless_shell_flag(std::string name, FlagValue value) {
  return [name = std::move(name), value = std::move(value)](LaunchSettings& settings) {
    settings.headless_shell_flags[name] = value;
  };
}

LaunchOption window_size_flag(int width, int height) {
  return browser_flag("window-size", std::to_string(width) + "," + std::to_string(height));
}

// A bare name is still searched along PATH by look_path; only a name with a slash is taken as it
// stands.
LaunchOption exec_path_option(std::string path) {
  return [path = std::move(path)](LaunchSettings& settings) { settings.exec_path = path; };
}

// The time counts from the moment the launch begins to read the output, after the process has
// started. A pipe launch reads no endpoint line and ignores the limit.
LaunchOption endpoint_read_limit_option(std::chrono::nanoseconds limit) {
  return [limit](LaunchSettings& settings) { settings.endpoint_read_limit = limit; };
}

LaunchOption pipe_transport_option() { return browser_flag("remote-debugging-pipe", true); }

// A caller drops one of these by applying browser_flag with false for the same name afterwards.
std::vector<LaunchOption> default_launch_options() {
  return {
      [](LaunchSettings& s) { s.flags["no-first-run"] = true; },
      [](LaunchSettings& s) { s.flags["no-default-browser-check"] = true; },
      [](LaunchSettings& s) {
        s.flags["headless"] = true;
        s.flags["hide-scrollbars"] = true;
        s.flags["mute-audio"] = true;
      },
      browser_flag("disable-background-networking", true),
      browser_flag("enable-features", std::string(kDefaultEnabledFeatures)),
      browser_flag("disable-background-timer-throttling", true),
      browser_flag("disable-backgrounding-occluded-windows", true),
      browser_flag("disable-breakpad", true),
      browser_flag("disable-client-side-phishing-detection", true),
      browser_flag("disable-default-apps", true),
      browser_flag("disable-dev-shm-usage", true),
      browser_flag("disable-extensions", true),
      browser_flag("disable-features", std::string(kDefaultDisabledFeatures)),
      browser_flag("disable-hang-monitor", true),
      browser_flag("disable-ipc-flooding-protection", true),
      browser_flag("disable-popup-blocking", true),
      browser_flag("disable-prompt-on-repost", true),
      browser_flag("disable-renderer-backgrounding", true),
      browser_flag("disable-sync", true),
      browser_flag("force-color-profile", std::string("srgb")),
      browser_flag("metrics-recording-only", true),
      browser_flag("safebrowsing-disable-auto-update", true),
      browser_flag("enable-automation", true),
      browser_flag("password-store", std::string("basic")),
      browser_flag("use-mock-keychain", true),
  };
}

std::vector<std::string> flag_arguments(const FlagTable& flags) {
  std::vector<std::string> args;
  for (const auto& [name, value] : flags) {
    if (const bool* on = std::get_if<bool>(&value)) {
      // A false entry prints nothing but stays in the table, where browser_arguments still sees
      // it. A true "x" gives --x, and an empty text for "lang" gives --lang= with the equals sign.
      if (*on) args.push_back("--" + name);
    } else {
      args.push_back("--" + name + "=" + std::get<std::string>(value));
    }
  }
  return args;
}

// Only the type counts: an empty text supplies the profile, a plain true does not.
bool profile_supplied(const FlagTable& flags) {
  auto it = flags.find("user-data-dir");
  return it != flags.end() && std::holds_alternative<std::string>(it->second);
}

bool uses_pipe_transport(const FlagTable& flags) {
  auto it = flags.find("remote-debugging-pipe");
  if (it == flags.end()) return false;
  const bool* on = std::get_if<bool>(&it->second);
  return on != nullptr && *on;
}

std::vector<std::string> browser_arguments(const FlagTable& flags,
                                           const std::string& fresh_profile_dir, bool superuser) {
  std::vector<std::string> args = flag_arguments(flags);
  // Empty when the table supplies the profile, whose switch has then been printed above.
  if (!fresh_profile_dir.empty()) args.push_back("--user-data-dir=" + fresh_profile_dir);
  // Chromium refuses to run as root inside its sandbox.
  if (superuser && !flags.contains("no-sandbox")) args.push_back("--no-sandbox");
  // Port 0: the browser picks a free port and names it in the endpoint line.
  // The pipe needs no port; the browser opens none then.
  if (!flags.contains("remote-debugging-port") && !uses_pipe_transport(flags)) {
    // The test above is for presence, not value, so a false port entry leaves the browser without
    // any port argument.
    args.push_back("--remote-debugging-port=0");
  }
  args.push_back("about:blank");
  return args;
}

}  // namespace browser::launch
