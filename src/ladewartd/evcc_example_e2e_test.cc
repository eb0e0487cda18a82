// The evcc example (examples/evcc.yaml) against evcc's rules for a custom
// charger, and its jq expressions and setter on the service's real answers:
// the real Chromium and the bundled wallbox simulator behind the service.
//
// evcc is not here to run; what it requires is written down below: the four
// keys of a custom charger, each a plugin that evcc accepts for its type
// (evcc's `switch` plugin sets integers only, so it is no setter of a
// boolean), and an `http` setter that takes a template URI and sends the
// value as the body.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "ladewartd/service.h"
#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"
#include "wallbox/jobs.h"
#include "wallbox_sim/simulator.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

const std::string kExample = std::string(LADEWART_SOURCE_DIR) + "/examples/evcc.yaml";
// Where the example expects the service.
const std::string kServiceUrl = "http://127.0.0.1:8468";

// The example as YAML reads it, as JSON; null when it does not parse. yq
// (Debian's, on PyYAML) reads it as a YAML parser does, quoting and block
// scalars included.
nlohmann::json example() {
  support::ProcessResult parsed = support::run_process("/usr/bin/yq", {"yq", "-c", ".", kExample});
  EXPECT_EQ(parsed.exit_status, 0) << parsed.err;
  if (parsed.exit_status != 0) return nullptr;
  return nlohmann::json::parse(parsed.out, nullptr, /*allow_exceptions=*/false);
}

// A Go duration as evcc's `timeout:` takes it, in its simple forms ("35s",
// "1m", "1m30s", "500ms"); nothing for anything else.
std::optional<std::chrono::milliseconds> go_duration(const std::string& text) {
  static const std::regex part(R"((\d+)(ms|s|m|h))");
  std::chrono::milliseconds total{0};
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator();
       ++it) {
    if (static_cast<std::size_t>(it->position()) != at) return std::nullopt;
    const long n = std::stol((*it)[1]);
    const std::string unit = (*it)[2];
    total += unit == "ms"  ? std::chrono::milliseconds(n)
             : unit == "s" ? std::chrono::milliseconds(std::chrono::seconds(n))
             : unit == "m" ? std::chrono::milliseconds(std::chrono::minutes(n))
                           : std::chrono::milliseconds(std::chrono::hours(n));
    at += static_cast<std::size_t>(it->length());
  }
  if (at == 0 || at != text.size()) return std::nullopt;
  return total;
}

// The URI of the enable setter as evcc's template makes it for `enable`:
// the example's one form, {{ if .enable }}A{{ else }}B{{ end }}.
std::optional<std::string> render_enable_uri(const std::string& uri, bool enable) {
  static const std::regex form(
      R"(^(.*)\{\{ if \.enable \}\}(.*)\{\{ else \}\}(.*)\{\{ end \}\}(.*)$)");
  std::smatch m;
  if (!std::regex_match(uri, m, form)) return std::nullopt;
  return m[1].str() + (enable ? m[2].str() : m[3].str()) + m[4].str();
}

TEST(EvccExample, HasTheKeysOfACustomChargerEachAPluginEvccAcceptsForItsType) {
  nlohmann::json config = example();
  ASSERT_TRUE(config.is_object()) << "examples/evcc.yaml is no YAML mapping";
  ASSERT_EQ(config.size(), 1u);
  ASSERT_TRUE(config["chargers"].is_array());
  ASSERT_EQ(config["chargers"].size(), 1u);
  const nlohmann::json& charger = config["chargers"][0];
  EXPECT_EQ(charger.value("type", ""), "custom");
  EXPECT_EQ(charger.value("name", ""), "enpal");

  // The keys evcc requires of a custom charger, and nothing it would reject.
  std::set<std::string> keys;
  for (const auto& [key, value] : charger.items()) keys.insert(key);
  EXPECT_EQ(keys,
            (std::set<std::string>{"name", "type", "status", "enabled", "enable", "maxcurrent"}));

  // Plugin kinds by what evcc makes of the key: a getter of a string or a
  // boolean, a setter of a boolean or an integer. `switch` sets integers
  // only: evcc refuses it for enable ("invalid plugin source for type bool").
  const std::set<std::string> getters = {"http", "mqtt", "script", "js", "go", "modbus", "const"};
  const std::set<std::string> bool_setters = {"http", "mqtt", "script", "js", "go", "modbus"};
  std::set<std::string> int_setters = bool_setters;
  int_setters.insert("switch");
  const std::map<std::string, const std::set<std::string>*> allowed = {
      {"status", &getters},
      {"enabled", &getters},
      {"enable", &bool_setters},
      {"maxcurrent", &int_setters},
  };
  for (const auto& [key, kinds] : allowed) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(charger[key].is_object());
    const std::string source = charger[key].value("source", "");
    EXPECT_TRUE(kinds->contains(source)) << "source: " << source;
  }

  // The reads: /state, answered from the kept state when young enough, each
  // with a jq expression. evcc reads both in one cycle; the same URL
  // uncached within a second has it warn and send users to its own
  // tracker, so both carry a cache (a Go duration, shorter than a cycle).
  for (const char* key : {"status", "enabled"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(charger[key].value("uri", ""), kServiceUrl + "/state?max_age=25");
    EXPECT_TRUE(charger[key]["jq"].is_string());
    std::optional<std::chrono::milliseconds> cache = go_duration(charger[key].value("cache", ""));
    ASSERT_TRUE(cache.has_value()) << charger[key].dump();
    EXPECT_GE(*cache, 1s);
    EXPECT_LE(*cache, 25s);
  }

  // The setter: one http source for both values, POST, a time-out beyond
  // the service's bound for one press (evcc's default is 10 s), no body (so
  // evcc sends the value, which the service ignores).
  const nlohmann::json& enable = charger["enable"];
  EXPECT_EQ(enable.value("method", ""), "POST");
  EXPECT_FALSE(enable.contains("body"));
  std::optional<std::chrono::milliseconds> timeout = go_duration(enable.value("timeout", ""));
  ASSERT_TRUE(timeout.has_value()) << enable.dump();
  EXPECT_GT(*timeout, wallbox::kDefaultJobTimeout);
  const std::string uri = enable.value("uri", "");
  EXPECT_EQ(render_enable_uri(uri, true), kServiceUrl + "/start");
  EXPECT_EQ(render_enable_uri(uri, false), kServiceUrl + "/stop");

  // Valid and without effect: the box's page sets no current.
  EXPECT_EQ(charger["maxcurrent"].value("script", ""), "true");
}

TEST(EvccExample, GoDurationsAsTheTimeoutTakesThem) {
  const std::pair<const char*, std::optional<std::chrono::milliseconds>> cases[] = {
      {"35s", 35s},         {"1m30s", 90s},      {"500ms", 500ms},       {"", std::nullopt},
      {"35", std::nullopt}, {"s", std::nullopt}, {"35s ", std::nullopt}, {"x35s", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(go_duration(text), expected);
  }
}

class EvccExampleE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    nlohmann::json config = example();
    ASSERT_TRUE(config.is_object());
    charger_ = config["chargers"][0];
    ASSERT_TRUE(sim_.start().has_value());
    ServiceSettings settings;
    settings.box_url = sim_.url();
    settings.listen = {"127.0.0.1", 0};
    settings.jobs = wallbox::browser_jobs();
    service_ = std::make_unique<Service>(settings, core::Scope::background());
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    serving_ = std::thread([this] { EXPECT_TRUE(service_->serve().has_value()); });
  }

  void TearDown() override {
    if (service_) {
      service_->stop();
      serving_.join();
      service_.reset();
    }
    sim_.stop();
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(support::pids_mentioning(tmp_.path()).empty()) << "browser processes left";
  }

  // The path of one of the example's URIs on the service under test.
  static std::string path_of(const std::string& uri) {
    EXPECT_TRUE(uri.starts_with(kServiceUrl)) << uri;
    return uri.substr(kServiceUrl.size());
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto res = client.Get(path.c_str());
    if (!res) return {};
    return {res->status, res->body};
  }
  // What evcc does for enable(value): POST to the rendered URI, the value
  // as the body.
  int set_enable(bool value) {
    std::optional<std::string> uri = render_enable_uri(charger_["enable"].value("uri", ""), value);
    if (!uri) return 0;
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto res = client.Post(path_of(*uri).c_str(), value ? "true" : "false", "text/plain");
    return res ? res->status : 0;
  }

  // The key's jq expression run on `answer`: its output, or nothing when jq
  // raised an error (what evcc logs and skips the cycle for).
  std::optional<std::string> run_jq(const std::string& key, const std::string& answer) {
    const std::string file = tmp_.path() + "/answer.json";
    std::ofstream(file) << answer;
    support::ProcessResult out =
        support::run_process("/usr/bin/jq", {"jq", "-r", charger_[key].value("jq", ""), file});
    std::remove(file.c_str());
    if (out.exit_status != 0) {
      last_jq_error_ = out.err;
      return std::nullopt;
    }
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  support::TempDir tmp_;
  nlohmann::json charger_;
  wallbox_sim::Simulator sim_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
  int port_ = 0;
  std::string last_jq_error_;
};

TEST_F(EvccExampleE2eTest, EnabledFollowsTheSetterNotWhetherTheCarDraws) {
  const std::string read = path_of(charger_["enabled"].value("uri", ""));
  Answer first = get(read);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(nlohmann::json::parse(first.body)["charging_allowed"], nullptr);
  EXPECT_EQ(run_jq("enabled", first.body), "false") << "unknown counts as not allowed";

  // Started, and the car does not draw (full, or its own timer): still
  // enabled, so evcc sees what it asked for and does not press again.
  ASSERT_EQ(set_enable(true), 200);
  ASSERT_TRUE(sim_.wait_for_presses("Start Charging", 1, std::chrono::steady_clock::now() + 30s));
  sim_.set_status("Connected");
  Answer started = get(read);  // a press makes the kept state unfit: this loads afresh
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(nlohmann::json::parse(started.body)["status"], "Connected");
  EXPECT_EQ(run_jq("enabled", started.body), "true");
  EXPECT_EQ(run_jq("status", started.body), "B");

  ASSERT_EQ(set_enable(false), 200);
  ASSERT_TRUE(sim_.wait_for_presses("Stop Charging", 1, std::chrono::steady_clock::now() + 30s));
  sim_.set_status("Connected");
  Answer stopped = get(read);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(run_jq("enabled", stopped.body), "false");
  EXPECT_EQ(sim_.presses("Start Charging"), 1);
  EXPECT_EQ(sim_.presses("Stop Charging"), 1);
}

TEST_F(EvccExampleE2eTest, TheJqExpressionsOnEveryAnswerOfState) {
  // In this order, each after the one before: a stop first, so that
  // "charging_allowed" is false, then the box's words.
  ASSERT_EQ(set_enable(false), 200);
  ASSERT_TRUE(sim_.wait_for_presses("Stop Charging", 1, std::chrono::steady_clock::now() + 30s));
  struct Case {
    const char* status;                       // shown by the box
    std::optional<std::string> charge_state;  // nothing: a jq error
    nlohmann::json allowed;                   // "charging_allowed" in the answer
    const char* enabled;
  };
  const Case cases[] = {
      {"Connected", "B", false, "false"},        {"Finishing", "B", false, "false"},
      {"Unknown", std::nullopt, false, "false"}, {"Charging", "C", true, "true"},
      {"Connected", "B", true, "true"},          {"NotConnected", "A", nullptr, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    sim_.set_status(c.status);
    Answer state = get("/state");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(nlohmann::json::parse(state.body)["charging_allowed"], c.allowed);
    EXPECT_EQ(run_jq("status", state.body), c.charge_state);
    if (!c.charge_state) {
      EXPECT_NE(last_jq_error_.find("no charge state in wallbox status Unknown"), std::string::npos)
          << last_jq_error_;
    }
    EXPECT_EQ(run_jq("enabled", state.body), c.enabled);
  }

  // The service's error answer (evcc skips a non-2xx answer before its jq;
  // should one reach it, it is an error too, and never "A").
  sim_.stop();
  Answer failed = get("/state");
  ASSERT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(run_jq("status", failed.body), std::nullopt);
  EXPECT_EQ(run_jq("enabled", failed.body), "false");
}

}  // namespace
}  // namespace ladewartd
