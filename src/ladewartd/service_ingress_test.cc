// The service with both listeners: the API listener keeps its token and its
// refusal of frames, while the ingress listener, for Home Assistant's proxy
// alone, needs no token, lets its own origin frame the page and names the
// user Home Assistant says made each press.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ladewartd/fake_runner.h"
#include "ladewartd/service.h"
#include "tests/support/raw_http.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// The proxy's address; the service listens on 127.0.0.1.
constexpr const char* kPeer = "127.0.0.2";

class ServiceIngressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings settings;
    settings.box_url = "http://127.0.0.1:9/wallbox";
    settings.listen = {"127.0.0.1", 0};
    settings.token = "s3cret";
    settings.ingress_listen = ListenAddress{"127.0.0.1", 0};
    settings.ingress_peer = kPeer;
    settings.runner = &runner_;
    runner_.set_otherwise(std::string("Status Connected Mode Eco"));
    service_ = std::make_unique<Service>(settings, core::Scope::background());
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port) << port.error().text();
    api_port_ = *port;
    ASSERT_TRUE(service_->ingress_port().has_value());
    ingress_port_ = *service_->ingress_port();
    serving_ = std::thread([this] { (void)service_->serve(); });
  }
  void TearDown() override {
    service_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // One request to the ingress listener from `from`, as Home Assistant's
  // proxy sends it (with `headers`); the whole answer.
  std::string ingress(const std::string& from, const std::string& method, const std::string& path,
                      const std::string& headers) {
    support::RawConnection c(from, ingress_port_);
    c.send(method + " " + path + " HTTP/1.1\r\nHost: ha.example:8123\r\n" + headers +
           "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return c.read_all(30s);
  }

  static std::string header(const std::string& answer, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return answer.substr(from, answer.find("\r\n", from) - from);
  }

  // Home Assistant's headers for a user whose browser shows HA on https.
  static std::string from_home_assistant(const std::string& user) {
    return "X-Ingress-Path: /api/hassio_ingress/abc123\r\n"
           "X-Forwarded-Host: ha.example:8123\r\nX-Forwarded-Proto: https\r\n"
           "X-Forwarded-For: 192.0.2.7, 172.30.32.1\r\n"
           "X-Remote-User-Id: 0123abcd\r\nX-Remote-User-Name: " +
           user + "\r\n";
  }

  FakeRunner runner_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
  int api_port_ = 0;
  int ingress_port_ = 0;
};

TEST_F(ServiceIngressTest, APressFromHomeAssistantNeedsNoTokenAndIsLoggedWithTheUser) {
  std::mutex mu;
  std::condition_variable logged;
  std::vector<std::string> lines;
  core::log::ScopedSink capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    logged.notify_all();
  });
  // A name is the user's own text, shown quoted and escaped: its quotes
  // cannot pass for the end of it.
  const std::string answer =
      ingress(kPeer, "POST", "/start",
              "Origin: https://ha.example:8123\r\nX-Ladewart-Client: page\r\n" +
                  from_home_assistant("Anna \"Admin\" Lenz"));
  EXPECT_EQ(support::status_of(answer), 200) << answer;
  ASSERT_EQ(runner_.jobs().size(), 1u);

  // The API listener still wants its token.
  httplib::Client api("127.0.0.1", api_port_);
  EXPECT_EQ(api.Post("/start")->status, 401);
  EXPECT_EQ(runner_.jobs().size(), 1u);

  // The line is written once the reply has gone out.
  std::unique_lock lock(mu);
  std::string press_line;
  logged.wait_for(lock, 30s, [&] {
    for (const std::string& line : lines) {
      if (line.find(std::string(kPeer) + " POST /start 200 ") != std::string::npos) {
        press_line = line;
      }
    }
    return !press_line.empty();
  });
  EXPECT_TRUE(press_line.ends_with("ms user \"Anna \\\"Admin\\\" Lenz\"\n")) << press_line;
}

// HA's proxy forwards the browser's origin: only HA's own, in either form,
// presses; a foreign one is refused before any job.
TEST_F(ServiceIngressTest, AForeignOriginIsRefusedAndPressesNothing) {
  const std::string ha = from_home_assistant("anna");
  EXPECT_EQ(
      support::status_of(ingress(kPeer, "POST", "/stop", "Origin: https://evil.example\r\n" + ha)),
      403);
  EXPECT_TRUE(runner_.jobs().empty());
  EXPECT_EQ(support::status_of(
                ingress(kPeer, "POST", "/stop", "Origin: http://ha.example:8123\r\n" + ha)),
            200);
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

// Anyone else on the network the ingress port is open to: closed before a
// byte is read, whatever the headers claim.
TEST_F(ServiceIngressTest, AnotherAddressThanThePeerIsClosedUnanswered) {
  EXPECT_EQ(ingress("127.0.0.3", "POST", "/start", from_home_assistant("anna")), "");
  EXPECT_EQ(ingress("127.0.0.1", "GET", "/healthz", ""), "");
  EXPECT_TRUE(runner_.jobs().empty());
  EXPECT_EQ(support::status_of(ingress(kPeer, "GET", "/healthz", "")), 200);
}

TEST_F(ServiceIngressTest, OnlyTheIngressListenerLetsItsOwnOriginFrameIt) {
  httplib::Client api("127.0.0.1", api_port_);
  struct Case {
    const char* path;
    const char* policy;  // "" where none is sent
  };
  const Case cases[] = {
      {"/", "frame-ancestors"}, {"/page.js", "frame-ancestors"}, {"/healthz", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string framed = ingress(kPeer, "GET", c.path, from_home_assistant("anna"));
    EXPECT_EQ(support::status_of(framed), 200);
    EXPECT_EQ(header(framed, "X-Frame-Options"), "SAMEORIGIN");
    auto denied = api.Get(c.path);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 200);
    EXPECT_EQ(denied->get_header_value("X-Frame-Options"), "DENY");
    const std::string policy = header(framed, "Content-Security-Policy");
    if (*c.policy == '\0') {
      EXPECT_EQ(policy, "");
      continue;
    }
    EXPECT_NE(policy.find("frame-ancestors 'self'"), std::string::npos) << policy;
    EXPECT_NE(denied->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ladewartd
