#include "ladewartd/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/raw_http.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    server_ = std::make_unique<HttpServer>(
        limits,
        HttpHandlers{[](const HttpRequest&) { return std::optional<HttpReply>(); },
                     [](const HttpRequest&) { return text_reply(200, "ok"); },
                     [this](const HttpRequest&, int, std::chrono::nanoseconds) { ++done_; }});
    core::Result<int> port = server_->bind({"127.0.0.1", 0});
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    ASSERT_TRUE(server_->start().has_value());
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  int get_healthz_from(const std::string& address) {
    support::RawConnection c(address, port_);
    c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return support::status_of(c.read_all(30s));
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<int> done_{0};
};

TEST_F(HttpServerTest, ClientsOnEightAddressesLeaveRoomForANinth) {
  HttpLimits limits;
  limits.request_time = 120s;  // the held connections send nothing and stay
  start(limits);
  // One local process may use all of 127.0.0.0/8: here it holds as many
  // connections as it can from eight addresses and sends nothing on them.
  std::vector<support::RawConnection> held;
  for (int a = 1; a <= 8; ++a) {
    for (int i = 0; i < 12; ++i) held.emplace_back("127.0.0." + std::to_string(a), port_);
  }
  EXPECT_EQ(get_healthz_from("127.0.0.9"), 200);
  EXPECT_EQ(get_healthz_from("127.0.0.10"), 200);
  // The first addresses were held to their own share.
  int refused = 0;
  for (support::RawConnection& c : held) refused += c.closed_within(0ms) ? 1 : 0;
  EXPECT_GE(refused, 96 - 64);
}

TEST_F(HttpServerTest, TheProbeIsAnsweredWhenTheServerIsFullAndReachesNoHandler) {
  HttpLimits limits;
  limits.request_time = 120s;
  limits.max_connections = 4;
  limits.max_per_address = 4;
  start(limits);
  std::vector<support::RawConnection> held;
  for (int a = 1; a <= 6; ++a) held.emplace_back("127.0.0." + std::to_string(a), port_);
  EXPECT_TRUE(server_->probe(10s));
  EXPECT_EQ(done_.load(), 0) << "the probe is neither logged nor counted";
  server_->stop();
  EXPECT_FALSE(server_->probe(1s)) << "a stopped server does not answer";
}

TEST(HttpClientGroup, IPv4ByAddressAndIPv6ByItsSlash64) {
  auto group = [](const char* text) {
    sockaddr_storage storage{};
    if (std::string(text).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, text, &a->sin_addr);
    }
    return client_group(reinterpret_cast<const sockaddr*>(&storage));
  };
  EXPECT_EQ(group("127.0.0.1"), "127.0.0.1");
  EXPECT_NE(group("127.0.0.1"), group("127.0.0.2"));
  EXPECT_EQ(group("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(group("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), group("2001:db8:1:2::1"));
  EXPECT_NE(group("2001:db8:1:3::1"), group("2001:db8:1:2::1"));
  EXPECT_EQ(group("::1"), "::/64");
}

}  // namespace
}  // namespace ladewartd
