#include "ladewartd/mqtt/mqtt_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "tests/support/eventually.h"
#include "tests/support/mqtt_broker.h"

namespace ladewartd {
namespace {

using support::MqttBroker;
using support::MqttMessage;
using support::MqttTestClient;

// The log lines written while it lives; safe from the bridge's threads.
class LogCapture {
 public:
  LogCapture()
      : sink_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}
  // The lines containing `text`.
  int count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  core::log::ScopedSink sink_;      // last: gone before the lines it writes to
};

// Stands in for the job queue: records the commands, fails the ones told to,
// and can hold a press until released (a press takes seconds in life).
class FakePress {
 public:
  core::Status operator()(std::string_view command, std::chrono::steady_clock::time_point,
                          const std::function<bool()>& starting) {
    if (starting && !starting()) return core::fail("not started");
    std::unique_lock lock(mu_);
    pressed_.emplace_back(command);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    if (command == failing_) return core::fail("element not found: " + failing_);
    return {};
  }
  void fail(std::string command) {
    std::lock_guard lock(mu_);
    failing_ = std::move(command);
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  std::vector<std::string> pressed() const {
    std::lock_guard lock(mu_);
    return pressed_;
  }
  bool wait_for_presses(std::size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return pressed_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Guarded by mu_:
  std::vector<std::string> pressed_;
  std::string failing_;
  bool holding_ = false;
};

WallboxState state(std::string status, std::string modus, int second = 0) {
  return WallboxState{
      std::move(status), std::move(modus),
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + second)),
      std::nullopt};
}

bool has(const std::vector<MqttMessage>& messages, const std::string& topic,
         const std::string& payload, bool retain) {
  return std::any_of(messages.begin(), messages.end(), [&](const MqttMessage& m) {
    return m.topic == topic && m.payload == payload && m.retain == retain;
  });
}

class MqttBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.start()); }
  // A test that failed while a press was held must not hang in stop().
  void TearDown() override {
    press_.release();
    bridge_.reset();
  }

  MqttSettings settings() const {
    MqttSettings s;
    s.url = broker_.url();
    s.client_id = "ladewart-box";
    s.prefix = "ladewart";
    s.discovery_prefix = "homeassistant";
    s.ca_file = broker_.ca_file();
    s.first_retry = std::chrono::milliseconds(50);
    return s;
  }
  MqttBridge& start_bridge(MqttSettings s) {
    bridge_ = std::make_unique<MqttBridge>(std::move(s), std::ref(press_));
    bridge_->start();
    return *bridge_;
  }
  MqttBridge& start_bridge() { return start_bridge(settings()); }
  // Connected and subscribed: a command sent before the broker has taken
  // the bridge's subscriptions would be lost, which a slow machine shows.
  bool bridge_connects() {
    return support::eventually([this] { return bridge_->listening(); }, std::chrono::seconds(15));
  }
  // A new client subscribed to `topic`; what arrives first is what the
  // broker retained.
  std::unique_ptr<MqttTestClient> watch(const std::string& topic) {
    auto client = std::make_unique<MqttTestClient>(broker_.port());
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(client->subscribe(topic));
    return client;
  }
  // The payload the broker keeps for `topic`, as a newcomer gets it; ""
  // when it keeps none. A retained message comes right after the
  // subscription is confirmed; a live one that comes first means the broker
  // had nothing yet, so ask again with a new client until it has.
  std::string retained(const std::string& topic) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto client = watch(topic);
      if (!client->wait_until([](const auto& messages) { return !messages.empty(); },
                              std::chrono::milliseconds(500))) {
        continue;
      }
      const MqttMessage first = client->messages().front();
      if (first.retain) return first.payload;
    }
    return "";
  }
  // Sends commands from another client.
  void send(const std::string& topic, const std::string& payload, bool retain = false) {
    if (commander_ == nullptr) {
      commander_ = std::make_unique<MqttTestClient>(broker_.port());
      ASSERT_TRUE(commander_->connect());
    }
    ASSERT_TRUE(commander_->publish(topic, payload, retain));
  }

  // Members in order of need: the bridge goes before the press it calls and
  // the log it writes to.
  LogCapture log_;
  MqttBroker broker_;
  FakePress press_;
  std::unique_ptr<MqttTestClient> commander_;
  std::unique_ptr<MqttBridge> bridge_;
};

TEST_F(MqttBridgeTest, AnnouncesItselfOnlineAndLeavesOfflineRetained) {
  auto configs = watch("homeassistant/#");
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  EXPECT_EQ(retained("ladewart/availability"), "online");

  // The discovery configs, retained, exactly as discovery_messages() says.
  const auto expected = discovery_messages(settings());
  ASSERT_TRUE(configs->wait_until([&](const auto& m) { return m.size() >= expected.size(); }));
  for (const auto& [topic, payload] : expected) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(retained(topic), payload);
  }
  EXPECT_GE(bridge.messages_published(), 1 + expected.size());

  bridge.stop();
  EXPECT_FALSE(bridge.connected());
  EXPECT_EQ(retained("ladewart/availability"), "offline");
  bridge.stop();  // harmless twice
}

TEST_F(MqttBridgeTest, PublishesTheStateRetainedWhenTheWordsChange) {
  auto watcher = watch("ladewart/#");
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());

  bridge.state_read(state("Charging", "Eco", 1));
  ASSERT_TRUE(watcher->wait_for(
      "ladewart/state",
      R"({"charging_allowed":null,"modus":"Eco","read_at":"2027-01-15T08:00:01Z","status":"Charging"})"));
  EXPECT_EQ(retained("ladewart/status"), "Charging");
  EXPECT_EQ(retained("ladewart/modus"), "Eco");
  EXPECT_EQ(
      retained("ladewart/state"),
      R"({"charging_allowed":null,"modus":"Eco","read_at":"2027-01-15T08:00:01Z","status":"Charging"})");

  // A later time alone is no change; publishing happens inside state_read,
  // so the counter tells at once.
  const std::uint64_t before = bridge.messages_published();
  for (int i = 2; i <= MqttBridge::kRepublishEvery; ++i)
    bridge.state_read(state("Charging", "Eco", i));
  EXPECT_EQ(bridge.messages_published(), before);
  // ... until enough reads passed: then it heals a retained message lost.
  bridge.state_read(state("Charging", "Eco", 11));
  const std::uint64_t per_read = state_messages(MqttTopics(settings()), state("", "")).size();
  EXPECT_EQ(bridge.messages_published(), before + per_read);
  ASSERT_TRUE(watcher->wait_until([](const auto& m) {
    return std::count_if(m.begin(), m.end(),
                         [](const MqttMessage& x) { return x.topic == "ladewart/status"; }) == 2;
  }));

  // One changed word is a change.
  bridge.state_read(state("Charging", "Solar", 12));
  EXPECT_EQ(bridge.messages_published(), before + 2 * per_read);
  ASSERT_TRUE(watcher->wait_for("ladewart/modus", "Solar"));
  EXPECT_EQ(retained("ladewart/modus"), "Solar");
}

TEST_F(MqttBridgeTest, PressesEachCommandOnceAndPublishesItsResult) {
  auto results = watch("ladewart/command/result");
  start_bridge();
  ASSERT_TRUE(bridge_connects());
  press_.fail("stop");

  struct Case {
    const char* topic;
    const char* payload;
    const char* button;
  };
  const Case cases[] = {
      {"ladewart/command", "start", "start"},     {"ladewart/command", "stop", "stop"},
      {"ladewart/command", "eco", "eco"},         {"ladewart/command", "full", "full"},
      {"ladewart/command", "solar", "solar"},     {"ladewart/command", " \tstart\r\n", "start"},
      {"ladewart/modus/set", "Fast", "full"},     {"ladewart/modus/set", "Eco", "eco"},
      {"ladewart/modus/set", "Solar\n", "solar"},
  };
  std::vector<std::string> buttons;
  std::vector<nlohmann::json> expected_results;
  for (const Case& c : cases) {
    send(c.topic, c.payload);
    buttons.emplace_back(c.button);
    nlohmann::json result = {{"command", c.button}, {"ok", std::string(c.button) != "stop"}};
    if (std::string(c.button) == "stop") result["error"] = "element not found: stop";
    expected_results.push_back(result);
  }
  ASSERT_TRUE(press_.wait_for_presses(buttons.size()));
  ASSERT_TRUE(results->wait_until([&](const auto& m) { return m.size() >= buttons.size(); }));
  EXPECT_EQ(press_.pressed(), buttons);  // once each, in order
  const auto published = results->on("ladewart/command/result");
  ASSERT_EQ(published.size(), expected_results.size());
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(published[i].payload), expected_results[i]) << i;
    EXPECT_FALSE(published[i].retain);
  }
  EXPECT_EQ(bridge_->messages_received(), buttons.size());
}

TEST_F(MqttBridgeTest, DropsWhatIsNoCommand) {
  // Retained before the bridge comes: the broker hands it over with the
  // retain flag on every connection.
  send("ladewart/command", "start", /*retain=*/true);
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  ASSERT_TRUE(support::eventually([&] { return bridge.messages_received() == 1; }));

  const std::pair<const char*, std::string> dropped[] = {
      {"ladewart/command", "START"},
      {"ladewart/command", "Fast"},     // a mode word on the button topic
      {"ladewart/modus/set", "start"},  // a button on the mode topic
      {"ladewart/modus/set", "fast"},
      {"ladewart/command", ""},
      {"ladewart/command", "st art"},
      {"ladewart/command", "start" + std::string(60, ' ')},  // 65 bytes, trimmed it would do
      {"ladewart/command", std::string("sto\0p", 5)},
      {"ladewart/command", "\x1b[2Jstop\n"},
  };
  for (const auto& [topic, payload] : dropped) send(topic, payload);
  // Retained while the bridge is connected: the broker forwards it at once,
  // and (MQTT 5, retain as published) with the mark that says so.
  send("ladewart/modus/set", "Eco", /*retain=*/true);
  // A good one last: once it is pressed, all before it have been judged.
  send("ladewart/command", "stop");
  ASSERT_TRUE(press_.wait_for_presses(1));
  EXPECT_EQ(press_.pressed(), std::vector<std::string>{"stop"});
  EXPECT_EQ(bridge.messages_received(), 1 + std::size(dropped) + 2);
  EXPECT_EQ(log_.count("dropped a retained command"), 2) << log_.all();
  EXPECT_EQ(log_.count("bytes on"), 1) << log_.all();
  // Shown escaped, so nobody can forge a log line.
  EXPECT_EQ(log_.all().find('\x1b'), std::string::npos);
}

TEST_F(MqttBridgeTest, RefusesPressesBeyondWhatMayWait) {
  auto results = watch("ladewart/command/result");
  start_bridge();
  ASSERT_TRUE(bridge_connects());
  press_.hold();
  send("ladewart/command", "start");
  ASSERT_TRUE(press_.wait_for_presses(1));  // running, not waiting
  for (std::size_t i = 0; i < MqttBridge::kMaxPendingPresses + 2; ++i)
    send("ladewart/command", "eco");

  const std::string refused = R"({"command":"eco","error":"too many presses waiting","ok":false})";
  ASSERT_TRUE(results->wait_until([&](const auto& m) { return m.size() >= 2; }));
  for (const MqttMessage& m : results->messages())
    EXPECT_EQ(nlohmann::json::parse(m.payload), nlohmann::json::parse(refused));
  press_.release();
  ASSERT_TRUE(press_.wait_for_presses(1 + MqttBridge::kMaxPendingPresses));
  ASSERT_TRUE(results->wait_until(
      [&](const auto& m) { return m.size() == 2 + 1 + MqttBridge::kMaxPendingPresses; }));
  EXPECT_EQ(press_.pressed().size(), 1 + MqttBridge::kMaxPendingPresses);
}

TEST_F(MqttBridgeTest, ComesBackAfterTheBrokerDiedAndRepublishesEverything) {
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  bridge.state_read(state("Connected", "Eco"));

  broker_.kill();
  ASSERT_TRUE(support::eventually([&] { return !bridge.connected(); }));
  // The HTTP side goes on meanwhile: these only remember.
  const std::uint64_t published = bridge.messages_published();
  bridge.state_read(state("Charging", "Fast", 5));
  bridge.state_read(state("Charging", "Fast", 6));
  EXPECT_EQ(bridge.messages_published(), published);
  EXPECT_FALSE(bridge.connected());

  // Several attempts fail before it is back; the loss is told once.
  ASSERT_TRUE(support::eventually([&] { return log_.count("lost the broker") > 0; }));
  ASSERT_TRUE(broker_.start());
  ASSERT_TRUE(bridge_connects());
  // The broker forgot everything retained; the bridge tells it again.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"ladewart/availability", "online"},
      {"ladewart/status", "Charging"},
      {"ladewart/modus", "Fast"},
      {"ladewart/state",
       R"({"charging_allowed":null,"modus":"Fast","read_at":"2027-01-15T08:00:06Z","status":"Charging"})"},
      {"ladewart/charging_allowed", "OFF"},
      {"ladewart/box", "online"}};
  for (auto& config : discovery_messages(settings())) expected.push_back(std::move(config));
  for (const auto& [topic, payload] : expected) {
    SCOPED_TRACE(topic);
    EXPECT_EQ(retained(topic), payload);
  }
  EXPECT_EQ(log_.count("lost the broker"), 1) << log_.all();
  EXPECT_EQ(log_.count("connected again"), 1) << log_.all();

  // And it takes commands again.
  send("ladewart/command", "solar");
  ASSERT_TRUE(press_.wait_for_presses(1));
}

TEST_F(MqttBridgeTest, TwoBridgesWithOneClientIdDoNotStorm) {
  // A second service for the same box: the broker hands the client id to
  // whichever connected last and ends the other's connection.
  auto configs = watch("homeassistant/+/+/+/config");
  auto availability = watch("ladewart/availability");
  MqttSettings s = settings();
  s.first_retry = std::chrono::seconds(1);  // as the service has it
  start_bridge(s);
  ASSERT_TRUE(bridge_connects());
  MqttBridge second(s, std::ref(press_));
  second.start();

  // Every accepted connection sends the configs again. With the wait back
  // at a second after each, the two took turns about once a second.
  const std::size_t per_connection = discovery_messages(s).size();
  const auto storm = [&](const std::vector<MqttMessage>& messages) {
    return messages.size() > 12 * per_connection;
  };
  EXPECT_FALSE(configs->wait_until(storm, std::chrono::seconds(20)))
      << configs->messages().size() / per_connection << " connections in 20 s";
  EXPECT_LE(availability->messages().size(), 24u);
  // Said once by each, with the likely cause.
  EXPECT_GE(log_.count("client id \"ladewart-box\""), 1) << log_.all();
  EXPECT_LE(log_.count("client id \"ladewart-box\""), 2) << log_.all();
  EXPECT_LE(log_.count("connected again"), 2) << log_.all();
  second.stop();
}

// Publishes `size` bytes on `topic` (QoS 0) as a client of its own,
// streamed from a small buffer so that the test's own memory stays as it
// is, and returns once the broker has taken the whole message in.
bool publish_huge(int port, const std::string& topic, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  const auto send_all = [fd](const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  };
  const auto length = [](std::size_t n) {  // MQTT's variable-length integer
    std::string out;
    do {
      unsigned char byte = n % 128;
      n /= 128;
      if (n > 0) byte |= 0x80;
      out += static_cast<char>(byte);
    } while (n > 0);
    return out;
  };
  const auto with_length = [](const std::string& text) {
    return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xff)} +
           text;
  };
  // CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, client id "huge".
  const std::string connect_body = with_length("MQTT") + std::string{4, 2, 0, 60} +
                                   with_length("huge");
  const std::string connect = "\x10" + length(connect_body.size()) + connect_body;
  char connack[4];
  bool ok = send_all(connect.data(), connect.size()) &&
            ::recv(fd, connack, sizeof connack, MSG_WAITALL) == 4 && connack[3] == 0;
  const std::string topic_part = with_length(topic);
  const std::string head = "\x30" + length(topic_part.size() + size) + topic_part;
  ok = ok && send_all(head.data(), head.size());
  static const std::string chunk(64 * 1024, 'x');
  for (std::size_t left = size; ok && left > 0; left -= std::min(left, chunk.size())) {
    ok = send_all(chunk.data(), std::min(left, chunk.size()));
  }
  // The broker reads its packets in order: once it has closed the
  // connection after our DISCONNECT, it has passed the message on.
  ok = ok && send_all("\xe0\x00", 2);
  char sink;
  while (ok && ::recv(fd, &sink, 1, 0) > 0) {
  }
  ::close(fd);
  return ok;
}

// The peak resident memory since the last reset_peak_memory(), from
// /proc/self/status ("VmHWM"); 0 when unknown.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

TEST_F(MqttBridgeTest, AHugeCommandNeverReachesTheService) {
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  constexpr std::size_t kMiB = 1024 * 1024;
  ASSERT_TRUE(reset_peak_memory());
  const std::uint64_t before = peak_resident_bytes();
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(publish_huge(broker_.port(), "ladewart/command", kMiB));
  // A bigger one, for the memory: taken in, it would be 16 MiB at once.
  ASSERT_TRUE(publish_huge(broker_.port(), "ladewart/command", 16 * kMiB));
  send("ladewart/command", "start");
  ASSERT_TRUE(press_.wait_for_presses(1));
  // The broker kept both away: only the command arrived, and the
  // connection held.
  EXPECT_EQ(bridge.messages_received(), 1u);
  EXPECT_EQ(press_.pressed(), std::vector<std::string>{"start"});
  EXPECT_TRUE(bridge.connected());
  EXPECT_EQ(log_.count("bytes on"), 0) << log_.all();
  EXPECT_LT(peak_resident_bytes() - before, 4 * kMiB);
}

TEST_F(MqttBridgeTest, AHangingBrokerNeverHoldsUpTheCaller) {
  auto watcher = watch("ladewart/status");
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  broker_.freeze();
  // Each of these would block if a publish waited for the broker.
  const char* const words[] = {"Charging", "Connected", "Finishing"};
  for (int i = 0; i < 300; ++i) bridge.state_read(state(words[i % 3], "Eco", i));
  bridge.state_read(state("Unknown", "Eco", 300));
  EXPECT_TRUE(bridge.connected());  // it cannot tell yet
  broker_.thaw();
  // The newest state is the last to arrive and the one kept.
  ASSERT_TRUE(watcher->wait_until(
      [](const auto& m) { return !m.empty() && m.back().payload == "Unknown"; }));
  EXPECT_EQ(retained("ladewart/status"), "Unknown");
}

TEST_F(MqttBridgeTest, StopLetsTheRunningPressFinishAndSaysGoodbyeAfterItsResult) {
  auto watcher = watch("ladewart/#");
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  press_.hold();
  send("ladewart/command", "start");
  ASSERT_TRUE(press_.wait_for_presses(1));
  send("ladewart/command", "stop");  // waits, and is dropped by stop()
  ASSERT_TRUE(support::eventually([&] { return bridge.messages_received() == 2; }));

  std::thread stopper([&] { bridge.stop(); });
  // stop() has begun once it dropped the waiting command.
  EXPECT_TRUE(support::eventually([&] { return log_.count("dropped 1 command(s)") == 1; }));
  press_.release();
  stopper.join();
  EXPECT_EQ(press_.pressed(), std::vector<std::string>{"start"});
  ASSERT_TRUE(watcher->wait_for("ladewart/availability", "offline"));
  std::vector<std::string> order;
  for (const MqttMessage& m : watcher->messages()) {
    if (m.topic == "ladewart/command/result" || m.payload == "offline") order.push_back(m.payload);
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"({"command":"start","ok":true})", "offline"}));
}

TEST_F(MqttBridgeTest, StateReadBeforeTheFirstConnectionIsPublishedOnIt) {
  broker_.kill();
  MqttBridge& bridge = start_bridge();
  bridge.state_read(state("Finishing", "Solar"));
  ASSERT_TRUE(support::eventually([&] { return log_.count("cannot reach the broker") > 0; }));
  ASSERT_TRUE(broker_.start());
  ASSERT_TRUE(bridge_connects());
  EXPECT_EQ(retained("ladewart/status"), "Finishing");
  EXPECT_EQ(log_.count("cannot reach the broker"), 1) << log_.all();
}

TEST_F(MqttBridgeTest, SendsTheConfigsAgainWhenHomeAssistantComesBack) {
  start_bridge();
  ASSERT_TRUE(bridge_connects());
  auto configs = watch("homeassistant/+/+/+/config");
  const auto expected = discovery_messages(settings());
  ASSERT_TRUE(configs->wait_until([&](const auto& m) { return m.size() == expected.size(); }));
  configs->clear();

  send("homeassistant/status", "offline");
  send("homeassistant/status", "online");
  ASSERT_TRUE(configs->wait_until([&](const auto& m) { return m.size() == expected.size(); }));
  for (const auto& [topic, payload] : expected) {
    EXPECT_TRUE(has(configs->messages(), topic, payload, false)) << topic;
  }
  EXPECT_EQ(bridge_->messages_received(), 2u);
}

TEST_F(MqttBridgeTest, TheBoxIsOfflineWhileItsReadsFailAndBackWithTheNextGoodOne) {
  auto box = watch("ladewart/box");
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  // Nothing is said about the box before a read has.
  EXPECT_EQ(retained("ladewart/box"), "");

  bridge.state_read(state("Charging", "Eco", 1));
  ASSERT_TRUE(box->wait_for("ladewart/box", "online"));
  EXPECT_EQ(retained("ladewart/box"), "online");
  bridge.read_failed();
  ASSERT_TRUE(box->wait_for("ladewart/box", "offline"));
  EXPECT_EQ(retained("ladewart/box"), "offline");
  // Once per change: a box that stays away is not told again at every read.
  const std::uint64_t published = bridge.messages_published();
  bridge.read_failed();
  bridge.read_failed();
  EXPECT_EQ(bridge.messages_published(), published);
  // The words stay as they were published; the next good read brings it
  // back (with its words, which did not change, so only P/box is new).
  EXPECT_EQ(retained("ladewart/status"), "Charging");
  bridge.state_read(state("Charging", "Eco", 2));
  EXPECT_EQ(bridge.messages_published(), published + 1);
  ASSERT_TRUE(box->wait_until([](const auto& m) { return m.size() == 3; }));
  EXPECT_EQ(retained("ladewart/box"), "online");
  std::vector<std::string> told;
  for (const MqttMessage& m : box->messages()) told.push_back(m.payload);
  EXPECT_EQ(told, (std::vector<std::string>{"online", "offline", "online"}));
}

TEST_F(MqttBridgeTest, AChangeOfWhetherChargingIsAllowedAloneIsPublished) {
  auto watcher = watch("ladewart/charging_allowed");
  MqttBridge& bridge = start_bridge();
  ASSERT_TRUE(bridge_connects());
  WallboxState read = state("Connected", "Eco", 1);
  bridge.state_read(read);
  ASSERT_TRUE(watcher->wait_for("ladewart/charging_allowed", "OFF")) << "unknown is OFF";
  read.charging_allowed = true;
  bridge.state_read(read);
  ASSERT_TRUE(watcher->wait_for("ladewart/charging_allowed", "ON"));
  EXPECT_EQ(retained("ladewart/charging_allowed"), "ON");
  EXPECT_NE(retained("ladewart/state").find(R"("charging_allowed":true)"), std::string::npos);
  watcher->clear();
  read.charging_allowed = false;
  bridge.state_read(read);
  ASSERT_TRUE(watcher->wait_for("ladewart/charging_allowed", "OFF"));
  EXPECT_EQ(retained("ladewart/charging_allowed"), "OFF");
}

TEST_F(MqttBridgeTest, HomeAssistantsBirthIsHeardOnItsOwnTopicWhateverTheDiscoveryPrefix) {
  MqttSettings s = settings();
  s.discovery_prefix = "garage/ha";
  start_bridge(s);
  ASSERT_TRUE(bridge_connects());
  auto configs = watch("garage/ha/+/+/+/config");
  const auto expected = discovery_messages(s);
  ASSERT_TRUE(configs->wait_until([&](const auto& m) { return m.size() == expected.size(); }));
  for (const char* birth_topic : {"homeassistant/status", "garage/ha/status"}) {
    SCOPED_TRACE(birth_topic);
    configs->clear();
    send(birth_topic, "online");
    ASSERT_TRUE(configs->wait_until([&](const auto& m) { return m.size() == expected.size(); }));
    for (const auto& [topic, payload] : expected) {
      EXPECT_TRUE(has(configs->messages(), topic, payload, false)) << topic;
    }
  }
  EXPECT_EQ(log_.count("dropped"), 0) << log_.all();
}

TEST_F(MqttBridgeTest, WithoutDiscoveryPublishesNoConfigs) {
  auto everything = watch("#");
  MqttSettings s = settings();
  s.discovery_prefix = "";
  MqttBridge& bridge = start_bridge(s);
  ASSERT_TRUE(bridge_connects());
  ASSERT_TRUE(everything->wait_for("ladewart/availability", "online"));
  send("homeassistant/status", "online");
  EXPECT_EQ(bridge.messages_published(), 1u);  // "online", and nothing else
  for (const MqttMessage& m : everything->messages())
    EXPECT_EQ(m.topic.find("config"), std::string::npos);
}

// A TCP relay between the bridge and the broker that can cut the broker's
// side without a word: to the broker, the bridge died.
class Relay {
 public:
  explicit Relay(int broker_port) : broker_port_(broker_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { relay(); });
  }
  ~Relay() {
    cut();
    thread_.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int port() const { return port_; }
  // Ends the relay: both sides closed, nothing more accepted.
  void cut() {
    if (!cut_.exchange(true)) (void)!::write(wake_[1], "x", 1);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  void relay() {
    pollfd accept_set[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(accept_set, 2, -1) <= 0 || accept_set[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(broker_port_);
    if (client >= 0 && broker >= 0 &&
        ::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[4096];
      for (;;) {
        pollfd set[3] = {{client, POLLIN, 0}, {broker, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(set, 3, -1) <= 0 || set[2].revents != 0) break;
        const int from = set[0].revents != 0 ? client : broker;
        const int to = from == client ? broker : client;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0 || ::write(to, buffer, static_cast<std::size_t>(n)) != n) break;
      }
    }
    if (client >= 0) ::close(client);
    if (broker >= 0) ::close(broker);
  }

  int broker_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cut_{false};
  std::thread thread_;  // last
};

TEST_F(MqttBridgeTest, TheBrokerTellsOfflineWhenTheBridgeDiesUncleanly) {
  Relay relay(broker_.port());
  MqttSettings s = settings();
  s.url = "mqtt://127.0.0.1:" + std::to_string(relay.port());
  s.first_retry = std::chrono::minutes(1);  // no new connection in the way
  auto availability = watch("ladewart/availability");
  MqttBridge& bridge = start_bridge(s);
  ASSERT_TRUE(availability->wait_for("ladewart/availability", "online"));

  relay.cut();  // no DISCONNECT reaches the broker
  ASSERT_TRUE(availability->wait_for("ladewart/availability", "offline"));
  EXPECT_EQ(retained("ladewart/availability"), "offline");
  ASSERT_TRUE(support::eventually([&] { return !bridge.connected(); }));
  bridge.stop();  // ends the minute's wait at once
}

// A broker that knows MQTT 3.1.1 only: it refuses a CONNECT of any other
// protocol level as such brokers do (CONNACK, "unacceptable protocol
// version") and accepts a 3.1.1 one; then it only reads until the end.
class OldBroker {
 public:
  OldBroker() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~OldBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::vector<int> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Fixed header (2 bytes for a short CONNECT), then "\0\4MQTT" and the level.
      unsigned char head[9];
      std::size_t got = 0;
      while (got < sizeof head) {
        const ssize_t n = ::read(client, head + got, sizeof head - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const int level = got == sizeof head ? head[8] : -1;
      {
        std::lock_guard lock(mu_);
        levels_.push_back(level);
      }
      const unsigned char refused[] = {0x20, 0x02, 0x00, 0x01};
      const unsigned char accepted[] = {0x20, 0x02, 0x00, 0x00};
      (void)!::write(client, level == 4 ? accepted : refused, 4);
      if (level == 4) {
        char sink[4096];
        while (::read(client, sink, sizeof sink) > 0) {
        }
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> levels_;  // guarded by mu_
  std::thread thread_;       // last
};

TEST_F(MqttBridgeTest, SpeaksMqtt311ToABrokerThatKnowsNothingNewer) {
  OldBroker old;
  MqttSettings s = settings();
  s.url = "mqtt://127.0.0.1:" + std::to_string(old.port());
  s.first_retry = std::chrono::minutes(1);  // the fallback must not wait for it
  MqttBridge& bridge = start_bridge(s);
  // Connected only: the scripted broker answers no subscription.
  ASSERT_TRUE(support::eventually([&] { return bridge.connected(); }, std::chrono::seconds(15)));
  EXPECT_EQ(old.levels(), (std::vector<int>{5, 4}));
  EXPECT_EQ(log_.count("speaks MQTT 3.1.1 only"), 1) << log_.all();
  EXPECT_EQ(log_.count("refused the connection"), 0) << log_.all();
  bridge.stop();
}

TEST_F(MqttBridgeTest, WrongPasswordIsLoggedOnceAndKeepsItAway) {
  MqttBroker broker(MqttBroker::Kind::kPassword);
  ASSERT_TRUE(broker.start());
  MqttSettings s = settings();
  s.url = broker.url();
  s.user = MqttBroker::kUser;
  s.password = "wrong-password";
  MqttBridge& bridge = start_bridge(s);
  // The broker has turned it away several times by now.
  ASSERT_TRUE(support::eventually([&] {
    const std::string log = broker.log();
    std::size_t refusals = 0;
    for (std::size_t at = log.find("not authorised"); at != std::string::npos;
         at = log.find("not authorised", at + 1)) {
      ++refusals;
    }
    return refusals >= 3;
  }));
  EXPECT_FALSE(bridge.connected());
  EXPECT_EQ(log_.count("refused the connection: Not authorized"), 1)
      << log_.all();
  EXPECT_EQ(log_.all().find("wrong-password"), std::string::npos);
  bridge.stop();

  s.password = MqttBroker::kPassword;
  start_bridge(s);
  EXPECT_TRUE(bridge_connects());
}

TEST_F(MqttBridgeTest, ConnectsOverTlsToABrokerItsCaVouchesFor) {
  MqttBroker broker(MqttBroker::Kind::kTls);
  ASSERT_TRUE(broker.start());
  MqttSettings s = settings();
  s.url = broker.url();
  s.ca_file = broker.ca_file();
  start_bridge(s);
  ASSERT_TRUE(bridge_connects());
  MqttTestClient::Options tls;
  tls.ca_file = broker.ca_file();
  MqttTestClient watcher(broker.port(), tls);
  ASSERT_TRUE(watcher.connect());
  ASSERT_TRUE(watcher.subscribe("ladewart/availability"));
  EXPECT_TRUE(watcher.wait_for("ladewart/availability", "online"));
  bridge_->stop();

  // No CA file: the system's store, which OpenSSL lets SSL_CERT_FILE
  // replace. Set while no thread of ours runs, taken back once none does.
  ::setenv("SSL_CERT_FILE", broker.ca_file().c_str(), 1);
  s.ca_file = "";
  start_bridge(s);
  const bool trusted_the_system_store = bridge_connects();
  bridge_.reset();
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusted_the_system_store);

  // The right CA, but the certificate is not for the address connected to.
  s.url = broker.url_not_in_certificate();
  start_bridge(s);
  ASSERT_TRUE(support::eventually([&] { return log_.count("cannot reach the broker") > 0; }));
  EXPECT_FALSE(bridge_->connected());
  bridge_.reset();
  s.url = broker.url();

  // Another CA: the broker's certificate is not good enough.
  s.ca_file = support::make_certificate_authority(broker.dir(), "other-ca");
  ASSERT_FALSE(s.ca_file.empty());
  start_bridge(s);
  ASSERT_TRUE(support::eventually([&] { return log_.count("cannot reach the broker") == 2; }));
  EXPECT_FALSE(bridge_->connected());
  EXPECT_EQ(log_.count("certificate verify failed"), 2) << log_.all();
}

TEST_F(MqttBridgeTest, UnusableSettingsAreLoggedAndNeverConnect) {
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    const char* logged;
  };
  const Case cases[] = {
      {"bad url", "http://127.0.0.1", "", "invalid MQTT URL"},
      {"missing CA file", "mqtts://127.0.0.1:1", "/nonexistent/ca.crt", "cannot use the CA file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttSettings s = settings();
    s.url = c.url;
    s.ca_file = c.ca_file;
    MqttBridge bridge(s, std::ref(press_));
    bridge.start();
    bridge.state_read(state("Charging", "Eco"));
    EXPECT_FALSE(bridge.connected());
    EXPECT_EQ(log_.count(c.logged), 1) << log_.all();
    bridge.stop();
  }
}

}  // namespace
}  // namespace ladewartd
