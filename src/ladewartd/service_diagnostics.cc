// GET /diagnostics: one document a user can look at and attach to a report
// when the box's page has changed under the service. It says what the
// service runs with and what it saw, and must hold no secret: the token,
// the MQTT password, a session, the box's user and password are shown only
// as set or not set, and nothing from the environment is copied in.

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/launch/executable.h"
#include "ladewartd/service.h"
#include "wallbox/page_report.h"

namespace ladewartd {
namespace {

const char* set_or_not(bool set) { return set ? "set" : "not set"; }

// Whether `url` carries a user or password ("http://u:p@box/").
bool has_credentials(std::string_view url) { return wallbox::without_credentials(url) != url; }

nlohmann::json system_json() {
  nlohmann::json system = nlohmann::json::object();
  utsname name{};
  if (uname(&name) == 0) {
    system["os"] = std::string(name.sysname) + " " + name.release;
    system["architecture"] = name.machine;
  }
  // The distribution, as its own file names itself.
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    system["distribution"] = value;
  }
  return system;
}

// The browser a new start would run when none runs now: the one named in
// LADEWART_BROWSER, else the one found along PATH.
std::string browser_to_start() {
  const char* path = std::getenv("PATH");
  const std::string path_env = path != nullptr ? path : "";
  const char* named = std::getenv("LADEWART_BROWSER");
  if (named != nullptr && *named != '\0') {
    core::Result<std::string> found = browser::launch::named_browser(named, path_env);
    // Its name only when it is no browser: the error would repeat it anyway.
    return found ? browser::launch::program_behind_launcher(*found) : std::string();
  }
  return browser::launch::program_behind_launcher(browser::launch::choose_executable(path_env));
}

nlohmann::json snapshot_json(const StateSnapshot& state) {
  auto optional = [](const auto& value) -> nlohmann::json {
    if (!value) return nullptr;
    return *value;
  };
  return {
      {"status", optional(state.status)},
      {"modus", optional(state.modus)},
      {"read_at", state.read_at ? nlohmann::json(utc_stamp(*state.read_at)) : nullptr},
      {"charging_allowed", optional(state.charging_allowed)},
      {"last_error", state.last_error},
  };
}

// The options in force, from the option rows (secrets there only as set or
// not set), and what the service made of them: the box's address, and
// whether the token and the MQTT password read from their files are there.
nlohmann::json options_json(const ServiceSettings& settings) {
  nlohmann::json options = nlohmann::json::object();
  for (const OptionValue& option : settings.options_in_force) {
    options[std::string(option.name)] = option.value;
  }
  options["box_url"] = wallbox::without_credentials(settings.box_url);
  options["box_url_credentials"] = set_or_not(has_credentials(settings.box_url));
  options["token"] = set_or_not(!settings.token.empty());
  options["mqtt_password"] = set_or_not(settings.mqtt && !settings.mqtt->password.empty());
  return options;
}

}  // namespace

std::string Service::diagnostics_document() {
  nlohmann::json document;
  document["made_at"] = utc_stamp(std::chrono::system_clock::now());
  document["ladewart"] = {
      {"version", settings_.version},
      {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count()},
  };
  document["system"] = system_json();
  const std::string running = browser_.browser_executable();
  document["browser"] = {
      {"path", running.empty() ? browser_to_start() : running},
      {"running", !running.empty()},
      // What the browser calls itself, as the last look at the page found.
      {"version", page_record_.browser()},
  };
  document["options"] = options_json(settings_);
  document["state"] = snapshot_json(kept_.snapshot());
  if (mqtt_) {
    document["mqtt"] = {
        {"connected", mqtt_->connected()},
        {"published", mqtt_->messages_published()},
        {"received", mqtt_->messages_received()},
        {"presses_expired", mqtt_->presses_expired()},
    };
  } else {
    document["mqtt"] = "off";
  }
  document["charging_log"] = {
      {"on", charging_log_.on()},
      {"in", settings_.state_dir.empty() ? "memory" : "file"},
      {"dropped", charging_log_.dropped()},
  };
  nlohmann::json seen = page_record_.to_json();
  document["jobs"] = std::move(seen["jobs"]);
  document["page"] = std::move(seen["page"]);
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ladewartd
