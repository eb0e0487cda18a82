// GET /diagnostics is meant to be attached to a public report: with a secret
// set in every place the service takes one (the token, a login's session,
// MQTT's user and password, a user and password in the box's address, the
// environment of a Home Assistant add-on), neither the document nor the log
// holds any of them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "ladewartd/service.h"
#include "tests/support/fake_runner.h"
#include "tests/support/free_port.h"
#include "wallbox/commands.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "tok-SECRET-7f3a";
constexpr char kMqttUser[] = "user-SECRET-91c2";
constexpr char kMqttPassword[] = "mqtt-SECRET-5be0";
constexpr char kBoxPassword[] = "box-SECRET-c44d";
constexpr char kSupervisorToken[] = "sup-SECRET-0a9e";

// A page as the look saw it, the start button gone.
wallbox::PageReport changed_page(std::string text) {
  wallbox::PageReport report;
  report.looked = true;
  report.url = "http://127.0.0.1:9/wallbox";
  report.http_status = 200;
  report.text = std::move(text);
  report.phases = {{"load", 300ms}, {"read", 5ms}, {"look", 2ms}};
  for (const wallbox::Command& command : wallbox::button_commands()) {
    report.buttons.push_back({std::string(command.name),
                              command.name == "start" ? std::nullopt
                                                      : std::optional<std::string>("Label")});
  }
  report.labels_on_page = {"Begin Session", "Stop Charging"};
  return report;
}

class ServiceDiagnosticsTest : public ::testing::Test {
 protected:
  void start(ServiceSettings settings) {
    settings.listen = {"127.0.0.1", 0};
    settings.runner = &runner_;
    settings.version = "9.8.7";
    service_ = std::make_unique<Service>(std::move(settings), core::Scope::background());
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    serving_ = std::thread([this] { (void)service_->serve(); });
  }
  void TearDown() override {
    if (service_) {
      service_->stop();
      serving_.join();
      service_.reset();
    }
    ::unsetenv("SUPERVISOR_TOKEN");
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client.Get(path.c_str(), headers);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  core::log::ScopedSink sink_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
  FakeRunner runner_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(ServiceDiagnosticsTest, NoSecretReachesTheDocumentOrTheLog) {
  ::setenv("SUPERVISOR_TOKEN", kSupervisorToken, 1);
  ServiceSettings settings;
  settings.box_url = std::string("http://admin:") + kBoxPassword + "@127.0.0.1:9/wallbox";
  settings.token = kToken;
  MqttSettings mqtt;
  // Nobody listens there: the bridge tries, fails and says so in the log.
  mqtt.url = "mqtt://127.0.0.1:" + std::to_string(support::free_port());
  mqtt.user = kMqttUser;
  mqtt.password = kMqttPassword;
  mqtt.client_id = "ladewart-test";
  settings.mqtt = mqtt;
  runner_.set_report(changed_page("Status: Ready Mode Eco"));
  runner_.set_otherwise(std::string("Status: Ready Mode Eco"));
  start(settings);

  // A login, a read that finds no status word (its log line), a press.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  auto login = client.Post("/login", std::string("token=") + kToken,
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 204);
  const std::string set_cookie = login->get_header_value("Set-Cookie");
  const std::string session = set_cookie.substr(set_cookie.find('=') + 1,
                                                set_cookie.find(';') - set_cookie.find('=') - 1);
  ASSERT_GE(session.size(), 32u);
  const httplib::Headers with_cookie = {{"Cookie", "ladewart_session=" + session}};
  auto status = get("/status", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);
  auto pressed = client.Post("/start", with_cookie, "", "text/plain");
  ASSERT_TRUE(pressed);

  auto document = get("/diagnostics", with_cookie);
  ASSERT_TRUE(document);
  ASSERT_EQ(document->status, 200);
  const std::string& body = document->body;
  std::string log;
  for (const std::string& line : lines()) log += line;
  for (const char* secret :
       {kToken, kMqttUser, kMqttPassword, kBoxPassword, kSupervisorToken, session.c_str()}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(body.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    for (const auto& [name, value] : document->headers) EXPECT_EQ(value.find(secret), std::string::npos);
  }
  EXPECT_EQ(body.find("admin"), std::string::npos);  // the box's user goes with its password

  // What the document does say of them, and of the rest.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << body;
  EXPECT_EQ(json["options"]["token"], "set");
  EXPECT_EQ(json["options"]["box_url"], "http://127.0.0.1:9/wallbox");
  EXPECT_EQ(json["options"]["box_url_credentials"], "set");
  EXPECT_EQ(json["options"]["mqtt_password"], "set");
  EXPECT_EQ(json["ladewart"]["version"], "9.8.7");
  EXPECT_TRUE(json["system"]["architecture"].is_string());
  EXPECT_TRUE(json["browser"]["path"].is_string());
  EXPECT_EQ(json["mqtt"]["connected"], false);
  EXPECT_EQ(json["charging_log"]["in"], "memory");
  EXPECT_TRUE(json["state"]["status"].is_null());
  EXPECT_EQ(json["page"]["buttons_not_found"], nlohmann::json({"start"}));
  EXPECT_EQ(json["page"]["text"], "Status: Ready Mode Eco");
  // Four reads (with the retries), the press, and (with MQTT) perhaps the
  // read after it.
  ASSERT_GE(json["jobs"].size(), 5u);
  EXPECT_EQ(json["jobs"][4]["kind"], "press");
  EXPECT_EQ(json["jobs"][4]["button"], "start");

  // The log said once what was missing and where to look.
  int pointers = 0;
  for (const std::string& line : lines()) {
    if (line.find("no status word") != std::string::npos &&
        line.find("/diagnostics") != std::string::npos) {
      ++pointers;
    }
  }
  EXPECT_EQ(pointers, 1);
}

// The worst a page can make of the document: the longest text and labels,
// all of them characters that JSON writes six bytes for, and every one of
// the kept jobs failed with a long error of the same.
TEST_F(ServiceDiagnosticsTest, TheDocumentStaysUnder200KiB) {
  const std::string controls(PageRecord::kMaxText * 4, '\x01');
  wallbox::PageReport report = changed_page(controls);
  report.labels_on_page.assign(40, std::string(80, '\x01'));
  runner_.set_report(report);
  runner_.set_otherwise(controls);
  ServiceSettings settings;
  settings.box_url = "http://127.0.0.1:9/wallbox";
  start(settings);
  ASSERT_TRUE(get("/status"));  // four reads, the last page kept
  std::vector<core::Result<std::string>> failures(
      PageRecord::kMaxJobs, core::fail(std::string(400, '\x01') + "page load error"));
  runner_.script(failures);
  for (std::size_t i = 0; i < PageRecord::kMaxJobs; ++i) ASSERT_TRUE(get("/state"));

  auto document = get("/diagnostics");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->status, 200);
  const nlohmann::json json = nlohmann::json::parse(document->body, nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["jobs"].size(), PageRecord::kMaxJobs);
  EXPECT_EQ(json["page"]["text"].get<std::string>().size(), PageRecord::kMaxText);
  EXPECT_LT(document->body.size(), 200u * 1024) << document->body.size();
}

}  // namespace
}  // namespace ladewartd
