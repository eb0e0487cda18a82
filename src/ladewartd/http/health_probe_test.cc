#include "ladewartd/http/health_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "ladewartd/http/http_server.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// A server that answers every request with `status_`, on a loopback port.
class HealthProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        HttpLimits{},
        HttpHandlers{[](const HttpRequest&) { return std::optional<HttpReply>(); },
                     [this](const HttpRequest&) { return text_reply(status_.load(), "x"); },
                     [](const HttpRequest&, int, std::chrono::nanoseconds) {}});
    core::Result<int> port = server_->bind({"127.0.0.1", 0});
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    ASSERT_TRUE(server_->start().has_value());
  }
  void TearDown() override { server_->stop(); }

  // A loopback socket that listens and never accepts: its connections are
  // made by the kernel and never answered.
  static core::UniqueFd silent_listener(int& port) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return core::UniqueFd();
    }
    port = ntohs(address.sin_port);
    return fd;
  }

  std::unique_ptr<HttpServer> server_;
  std::atomic<int> status_{200};
  int port_ = 0;
};

TEST_F(HealthProbeTest, HealthyOnlyOnA200) {
  EXPECT_TRUE(probe_health({"127.0.0.1", port_}, 10s));
  status_ = 503;
  EXPECT_FALSE(probe_health({"127.0.0.1", port_}, 10s));
}

TEST_F(HealthProbeTest, AnUnspecifiedOrNamedLocalAddressIsAskedOnLoopback) {
  // The server listens on 127.0.0.1 only; a service listening on 0.0.0.0
  // is reached the same way.
  EXPECT_TRUE(probe_health({"0.0.0.0", port_}, 10s));
  EXPECT_TRUE(probe_health({"localhost", port_}, 10s));
}

TEST_F(HealthProbeTest, UnhealthyWhenNothingListens) {
  server_->stop();
  EXPECT_FALSE(probe_health({"127.0.0.1", port_}, 10s));
  // A name it would have to look up: never asked.
  EXPECT_FALSE(probe_health({"wallbox.invalid", port_}, 10s));
}

TEST_F(HealthProbeTest, UnhealthyWhenNoAnswerComesWithinTheBound) {
  int port = 0;
  const core::UniqueFd listener = silent_listener(port);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(probe_health({"127.0.0.1", port}, 200ms));
}

}  // namespace
}  // namespace ladewartd
