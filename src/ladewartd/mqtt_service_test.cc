// The service's MQTT presses through its job queue: the real broker in
// front, a fake box behind.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ladewartd/service.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_runner.h"
#include "tests/support/mqtt_broker.h"
#include "wallbox/jobs.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using support::MqttMessage;
using support::MqttTestClient;

class ServiceMqttTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.start()); }
  void TearDown() override {
    runner_.release();  // a failed test must not leave a job hanging
    if (!service_) return;
    service_->stop();
    serving_.join();
    service_.reset();
  }

  // Starts the service with this job bound and waits until it is online.
  void start(std::chrono::nanoseconds job_timeout) {
    auto availability = watch("ladewart/availability");
    ServiceSettings settings;
    settings.box_url = "http://127.0.0.1:9/wallbox";  // never loaded: the fake runs the jobs
    settings.listen = {"127.0.0.1", 0};
    settings.job_timeout = job_timeout;
    settings.runner = &runner_;
    MqttSettings mqtt;
    mqtt.url = broker_.url();
    mqtt.client_id = "ladewart-box";
    mqtt.prefix = "ladewart";
    mqtt.discovery_prefix = "homeassistant";
    mqtt.first_retry = 50ms;
    settings.mqtt = mqtt;
    service_ = std::make_unique<Service>(settings, core::Scope::background());
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    serving_ = std::thread([this] { (void)service_->serve(); });
    ASSERT_TRUE(availability->wait_for("ladewart/availability", "online"));
  }

  std::unique_ptr<MqttTestClient> watch(const std::string& topic) {
    auto client = std::make_unique<MqttTestClient>(broker_.port());
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(client->subscribe(topic));
    return client;
  }
  void send(const std::string& topic, const std::string& payload) {
    if (commander_ == nullptr) {
      commander_ = std::make_unique<MqttTestClient>(broker_.port());
      ASSERT_TRUE(commander_->connect());
    }
    ASSERT_TRUE(commander_->publish(topic, payload));
  }
  double metric(const std::string& name) const {
    httplib::Client client("127.0.0.1", port_);
    auto answer = client.Get("/metrics");
    if (!answer) return -1;
    const std::size_t at = answer->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(answer->body.substr(at + name.size() + 2));
  }
  std::vector<JobKind> job_kinds() const {
    std::vector<JobKind> kinds;
    for (const Job& job : runner_.jobs()) kinds.push_back(job.kind);
    return kinds;
  }

  support::MqttBroker broker_;
  FakeRunner runner_;
  std::unique_ptr<MqttTestClient> commander_;
  std::unique_ptr<Service> service_;  // after the runner it uses
  std::thread serving_;
  int port_ = 0;
};

TEST_F(ServiceMqttTest, SixPressesAgainstAStalledBoxNonePressedAfterItsDeadline) {
  start(1s);
  auto results = watch("ladewart/command/result");
  runner_.hold();  // the box stalls in the first press
  for (int i = 0; i < 6; ++i) send("ladewart/command", "start");
  ASSERT_TRUE(runner_.wait_started(1));

  // The five behind it are told at their deadline, while the box still
  // hangs; none of them reaches it.
  ASSERT_TRUE(results->wait_until([](const auto& m) { return m.size() >= 5; }));
  const nlohmann::json expired = {
      {"command", "start"},
      {"ok", false},
      {"error", wallbox::timed_out(1s).text() + " while waiting for the jobs before it"}};
  for (const MqttMessage& m : results->messages()) {
    EXPECT_EQ(nlohmann::json::parse(m.payload), expired) << m.payload;
  }
  EXPECT_EQ(runner_.job_count(), 1u);
  EXPECT_EQ(metric("ladewartd_mqtt_presses_expired_total"), 5);

  runner_.release();
  ASSERT_TRUE(results->wait_until([](const auto& m) { return m.size() == 6; }));
  EXPECT_EQ(nlohmann::json::parse(results->messages().back().payload),
            nlohmann::json::parse(R"({"command":"start","ok":true})"));
  ASSERT_TRUE(runner_.wait_started(2));  // the read after the press
  EXPECT_EQ(job_kinds(), (std::vector<JobKind>{JobKind::kPress, JobKind::kRead}));
}

TEST_F(ServiceMqttTest, AFailedPressIsFollowedByTheNextCommandNotByARead) {
  start(30s);
  auto results = watch("ladewart/command/result");
  runner_.script({core::fail("element not found")});
  runner_.hold();
  send("ladewart/command", "start");
  ASSERT_TRUE(runner_.wait_started(1));
  send("ladewart/command", "stop");
  ASSERT_TRUE(support::eventually(
      [&] { return metric("ladewartd_mqtt_messages_received_total") == 2; }, 15s));
  runner_.release();

  ASSERT_TRUE(results->wait_until([](const auto& m) { return m.size() == 2; }));
  ASSERT_TRUE(runner_.wait_started(3));
  // A read between them would have taken what the box's stall leaves of
  // the second one's bound; the read comes after the last command.
  EXPECT_EQ(job_kinds(), (std::vector<JobKind>{JobKind::kPress, JobKind::kPress, JobKind::kRead}));
  EXPECT_EQ(metric("ladewartd_mqtt_presses_expired_total"), 0);
}

}  // namespace
}  // namespace ladewartd
