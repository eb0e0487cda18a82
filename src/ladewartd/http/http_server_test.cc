#include "ladewartd/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/raw_http.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

class HttpServerTest : public ::testing::Test {
 protected:
  // The server on 127.0.0.1; GET /hold is answered only once release()
  // is called (a request in progress for as long as the test wants).
  void start(HttpLimits limits, HttpDoor door = {}) {
    server_ = std::make_unique<HttpServer>(
        limits,
        HttpHandlers{[](const HttpRequest&) { return std::optional<HttpReply>(); },
                     [this](const HttpRequest& request) {
                       if (request.path == "/hold") {
                         std::unique_lock lock(mu_);
                         ++holding_;
                         cv_.notify_all();
                         cv_.wait(lock, [this] { return released_; });
                         --holding_;
                       }
                       return text_reply(200, "ok");
                     },
                     [this](const HttpRequest&, int, std::chrono::nanoseconds) { ++done_; }},
        std::move(door));
    core::Result<int> port = server_->bind({"127.0.0.1", 0});
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    ASSERT_TRUE(server_->start().has_value());
  }
  void TearDown() override {
    release();
    if (server_) server_->stop();
  }

  // Waits until `n` requests of /hold are being answered; false after 30 s.
  bool holding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return holding_ == n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // A request of `path` from `address` with the given extra header lines,
  // on a connection of its own that stays open.
  support::RawConnection send_from(const std::string& address, const std::string& path,
                                   const std::string& headers = "") {
    support::RawConnection c(address, port_);
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    return c;
  }

  int get_healthz_from(const std::string& address) {
    support::RawConnection c(address, port_);
    c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return support::status_of(c.read_all(30s));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<int> done_{0};
};

// The answer's head up to its blank line, read until the server sends it.
std::string head_of(support::RawConnection& c) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (c.answer().find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !c.closed_within(100ms)) {
  }
  return c.answer().substr(0, c.answer().find("\r\n\r\n"));
}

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

// A listener for one proxy: every other address is closed at once, before
// a byte of its request is read, and no handler hears of it.
TEST_F(HttpServerTest, ADoorForOnePeerClosesEveryOtherAddress) {
  start(HttpLimits{}, HttpDoor{.only_peer = "127.0.0.2"});
  for (const char* other : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(other);
    support::RawConnection c = send_from(other, "/healthz", "Connection: close\r\n");
    EXPECT_EQ(c.read_all(30s), "") << "closed without an answer";
  }
  support::RawConnection peer = send_from("127.0.0.2", "/healthz", "Connection: close\r\n");
  EXPECT_EQ(support::status_of(peer.read_all(30s)), 200);
  EXPECT_EQ(done_.load(), 1) << "only the peer's request reached the handlers";
}

TEST_F(HttpServerTest, EveryReplyCarriesTheDoorsFraming) {
  struct Case {
    const char* name;
    HttpDoor door;
    const char* from;
    const char* frame_options;
  };
  const Case cases[] = {
      {"any client", HttpDoor{}, "127.0.0.1", "X-Frame-Options: DENY"},
      {"behind a proxy", HttpDoor{.only_peer = "127.0.0.2", .frame_options = "SAMEORIGIN"},
       "127.0.0.2", "X-Frame-Options: SAMEORIGIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(HttpLimits{}, c.door);
    support::RawConnection client = send_from(c.from, "/healthz", "Connection: close\r\n");
    const std::string head = head_of(client);
    EXPECT_EQ(support::status_of(head), 200);
    EXPECT_NE(head.find(c.frame_options), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Frame-Options", head.find("X-Frame-Options") + 1), std::string::npos)
        << "one framing header: " << head;
    server_->stop();
  }
}

// All the proxy's connections come from its one address: it may hold more
// than a client's share, and its clients are held to theirs by the first
// X-Forwarded-For address, counted while their requests are in progress.
TEST_F(HttpServerTest, BehindAProxyEachForwardedClientIsHeldToItsShare) {
  HttpLimits limits;
  limits.max_per_address = 2;
  // Room for the connections the test keeps open; ten requests at once
  // before only newcomers get in.
  limits.max_connections = 16;
  limits.kept_for_new = 6;
  start(limits, HttpDoor{.only_peer = "127.0.0.2"});
  const std::string anna = "X-Forwarded-For: 192.0.2.7, 172.30.32.1\r\n";
  std::vector<support::RawConnection> held;
  held.push_back(send_from("127.0.0.2", "/hold", anna));
  held.push_back(send_from("127.0.0.2", "/hold", "X-Forwarded-For:  192.0.2.7\r\n"));
  ASSERT_TRUE(holding(2));

  // A third of hers is refused; another client, and one the proxy names
  // no address for, each have their own share.
  support::RawConnection third = send_from("127.0.0.2", "/healthz", anna);
  EXPECT_EQ(support::status_of(head_of(third)), 429);
  for (const char* other : {"X-Forwarded-For: 2001:db8::1\r\n", "", "X-Forwarded-For: me\r\n"}) {
    SCOPED_TRACE(other);
    held.push_back(send_from("127.0.0.2", "/hold", other));
  }
  ASSERT_TRUE(holding(5));
  // The proxy holds more connections than a client may.
  for (int i = 0; i < 5; ++i) {
    held.push_back(send_from("127.0.0.2", "/hold",
                             "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n"));
  }
  ASSERT_TRUE(holding(10));
  // The last six of sixteen are kept for clients that hold none yet.
  support::RawConnection again =
      send_from("127.0.0.2", "/healthz", "X-Forwarded-For: 198.51.100.0\r\n");
  EXPECT_EQ(support::status_of(head_of(again)), 429);
  support::RawConnection newcomer =
      send_from("127.0.0.2", "/healthz", "X-Forwarded-For: 198.51.100.9\r\n");
  EXPECT_EQ(support::status_of(head_of(newcomer)), 200);

  // Once her requests are answered, she has her share again.
  release();
  for (support::RawConnection& c : held) EXPECT_EQ(support::status_of(head_of(c)), 200);
  support::RawConnection later = send_from("127.0.0.2", "/healthz", anna);
  EXPECT_EQ(support::status_of(head_of(later)), 200);
}

// Behind Home Assistant's proxy: pages of users the proxy names by no
// address ("None") or by an IPv4 address mapped into IPv6 hold their live
// events open, each group as many as it may. The proxy's own health check,
// which sends no X-Forwarded-For, is still answered: a refusal would count
// as a failed check and restart the service.
TEST_F(HttpServerTest, BehindAProxyHealthChecksAreAnsweredBesideEveryClientsStreams) {
  HttpLimits limits;  // 8 per client
  start(limits, HttpDoor{.only_peer = "127.0.0.2"});
  std::vector<support::RawConnection> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(send_from("127.0.0.2", "/hold", "X-Forwarded-For: None\r\n"));
    held.push_back(send_from("127.0.0.2", "/hold",
                             "X-Forwarded-For: ::ffff:192.0.2.7, 172.30.32.1\r\n"));
  }
  ASSERT_TRUE(holding(16));
  struct Case {
    const char* name;
    const char* headers;
    int status;
  };
  const Case cases[] = {
      {"the proxy's own health check", "", 200},
      {"another unnamed client", "X-Forwarded-For: unknown\r\n", 429},
      {"the mapped client, written plainly", "X-Forwarded-For: 192.0.2.7:5555\r\n", 429},
      {"the next IPv4 address", "X-Forwarded-For: ::ffff:192.0.2.8\r\n", 200},
      {"a client of its own", "X-Forwarded-For: [2001:db8::7]:443\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawConnection probe = send_from("127.0.0.2", "/healthz", c.headers);
    EXPECT_EQ(support::status_of(head_of(probe)), c.status);
  }
}

TEST(HttpClientGroup, TheFirstForwardedAddressByItsGroup) {
  struct Case {
    const char* header;
    std::optional<std::string> group;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {" 192.0.2.7 , 172.30.32.1", "192.0.2.7"},
      {"2001:db8:1:2::1, 10.0.0.1", "2001:db8:1:2::/64"},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"192.0.2.7:5555", "192.0.2.7"},
      {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"[fe80::1%25eth0]:80", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:443", "192.0.2.7"},
      {"unknown, 192.0.2.7", "unnamed"},
      {"None", "unnamed"},
      {"_hidden", "unnamed"},
      {"[2001:db8::1", "unnamed"},
      {"192.0.2.7:5555:1", "unnamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(forwarded_client_group(c.header), c.group);
  }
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
  // An IPv4 client of a dual-stack socket is its IPv4 address.
  EXPECT_EQ(group("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_NE(group("::ffff:192.0.2.7"), group("::ffff:192.0.2.8"));
}

}  // namespace
}  // namespace ladewartd
