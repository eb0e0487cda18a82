// GET /events through the real HTTP server: the events in the order things
// happened, the bound on streams, a client that stops reading, the stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ladewartd/service.h"
#include "tests/support/fake_runner.h"

namespace ladewartd {
namespace {

// The status of an answer; 0 when none came (a dereference of the empty
// result would crash the whole test program).
int status_of(const httplib::Result& result) { return result ? result->status : 0; }


using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed read with a long error text (a big event). Not inlined, and the
// length a parameter: g++ 12 otherwise "proves" that moving an 8000-byte
// string overruns the small-string buffer (a false -Warray-bounds, which
// the -Werror builds stop at).
[[gnu::noinline]] core::Result<std::string> failed_read(std::size_t length, char fill) {
  return core::fail(std::string(length, fill));
}

// A client of GET /events on a socket of its own: from a loopback address of
// its choice (the server counts connections per address), optionally with a
// small receive buffer, so that one that never reads stalls soon.
class EventClient {
 public:
  struct Event {
    std::string name;  // "state", "press"; "comment" for a ": ..." line
    nlohmann::json data;
  };

  EventClient(int port, const char* from, std::string extra_headers = "", int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "cannot connect from " << from;
      return;
    }
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~EventClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // The status line and headers, once they are in; empty when they did not
  // come within 10 s.
  std::string head() {
    const auto deadline = Clock::now() + 10s;
    while (!head_done_ && receive(deadline)) {
    }
    return head_;
  }

  // The next event or comment; nothing once the body has ended or nothing
  // came within 10 s.
  std::optional<Event> next() {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      if (std::optional<Event> event = take_event()) return event;
      if (ended_ || !receive(deadline)) return std::nullopt;
    }
  }

  // The next event that is not a comment.
  std::optional<Event> next_event() {
    for (;;) {
      std::optional<Event> event = next();
      if (!event || event->name != "comment") return event;
    }
  }

  // Whether the body ended (the last chunk, or the connection closed)
  // within 10 s; what came before is skipped.
  bool ends() {
    const auto deadline = Clock::now() + 10s;
    while (!ended_) {
      body_.clear();
      if (!receive(deadline)) return ended_;
    }
    return true;
  }

 private:
  // Reads what has come, until something did or the deadline; false when
  // nothing more will come by then.
  bool receive(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer, static_cast<std::size_t>(n));
    parse();
    return true;
  }

  void parse() {
    if (!head_done_) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      head_done_ = true;
      // A refusal has a body of known length; only a stream is chunked.
      if (head_.find("chunked") == std::string::npos) return;
    }
    // Chunked: "<hex size>\r\n<bytes>\r\n", the last one of size 0.
    for (;;) {
      const std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      if (size == 0) {
        ended_ = true;
        return;
      }
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  std::optional<Event> take_event() {
    const std::size_t end = body_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    const std::string block = body_.substr(0, end);
    body_.erase(0, end + 2);
    Event event;
    std::size_t start = 0;
    while (start <= block.size()) {
      std::size_t stop = std::min(block.find('\n', start), block.size());
      const std::string line = block.substr(start, stop - start);
      if (line.starts_with(":")) event.name = "comment";
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = nlohmann::json::parse(line.substr(6));
      start = stop + 1;
    }
    return event;
  }

  int fd_ = -1;
  std::string raw_;   // received, not yet parsed
  std::string head_;  // the status line and headers
  std::string body_;  // the body so far, its chunks joined
  bool head_done_ = false;
  bool ended_ = false;
};

class LiveEventsTest : public ::testing::Test {
 protected:
  void start(ServiceSettings settings) {
    settings.box_url = "http://127.0.0.1:9/wallbox";
    settings.listen = {"127.0.0.1", 0};
    settings.runner = &runner_;
    service_ = std::make_unique<Service>(settings, core::Scope::background());
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    serving_ = std::async(std::launch::async, [this] { (void)service_->serve(); });
  }

  ~LiveEventsTest() override {
    if (!service_) return;
    service_->stop();
    serving_.wait();
  }

  // Waits (bounded) until `count` streams are open.
  // A deadline far off: it is met only when the count never comes, and a
  // machine busy with other builds may take seconds to close a stream.
  bool streams_reach(std::size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (service_->event_streams() != count) {
      if (Clock::now() > deadline) return false;
      // The count has no signal of its own to wait on: looked at again soon.
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  FakeRunner runner_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
  std::future<void> serving_;
};

TEST_F(LiveEventsTest, ALoggedInPageSeesTheStateThenEachPressAndChange) {
  ServiceSettings settings;
  settings.token = "s3cret";
  // A stream outlives the request time and is kept alive by comments.
  settings.limits.request_time = 300ms;
  settings.events.keep_alive = 600ms;
  start(settings);

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);  // a loaded machine may take long
  httplib::Result login =
      client.Post("/login", "token=s3cret", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 204);
  const std::string set_cookie = login->get_header_value("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  EventClient refused(port_, "127.0.0.1");
  EXPECT_TRUE(refused.head().starts_with("HTTP/1.1 401")) << refused.head();

  EventClient events(port_, "127.0.0.1", "Cookie: " + cookie + "\r\n");
  const std::string head = events.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << head;
  std::optional<EventClient::Event> first = events.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "state");
  EXPECT_EQ(first->data["status"], nullptr);
  EXPECT_EQ(first->data["mqtt"], "off");

  httplib::Headers from_page = {{"Cookie", cookie}, {"X-Ladewart-Client", "page"}};
  ASSERT_EQ(client.Post("/start", from_page, "", "text/plain")->status, 200);
  std::optional<EventClient::Event> press = events.next_event();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->name, "press");
  EXPECT_EQ(press->data["button"], "start");
  EXPECT_EQ(press->data["route"], "page");
  EXPECT_EQ(press->data["ok"], true);
  std::optional<EventClient::Event> after = events.next_event();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "state");
  EXPECT_EQ(after->data["charging_allowed"], true);

  httplib::Headers bearer = {{"Authorization", "Bearer s3cret"}};
  ASSERT_EQ(client.Get("/status", bearer)->status, 200);
  std::optional<EventClient::Event> read = events.next_event();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data["status"], "Connected");
  EXPECT_EQ(read->data["modus"], "Eco");

  // Past the request time, the stream still runs: a comment comes.
  std::optional<EventClient::Event> quiet = events.next();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->name, "comment");
}

TEST_F(LiveEventsTest, WhileAStreamIsOpenTheBoxIsReadWithoutARefresh) {
  ServiceSettings settings;
  settings.events_refresh = 100ms;
  start(settings);
  EventClient events(port_, "127.0.0.1");
  ASSERT_TRUE(events.next_event());
  // Nobody asks: the reads come by themselves, and each one's state too.
  EXPECT_TRUE(runner_.wait_started(2));
  std::optional<EventClient::Event> read = events.next_event();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data["status"], "Connected");
}

TEST_F(LiveEventsTest, TheSeventeenthStreamIsToldToComeBackLater) {
  start(ServiceSettings{});
  // Eight connections per address at most: the streams come from three.
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<std::unique_ptr<EventClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<EventClient>(port_, from[i % 3]));
    ASSERT_TRUE(open.back()->next_event()) << i;
  }
  EventClient seventeenth(port_, "127.0.0.4");
  const std::string head = seventeenth.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
  EXPECT_NE(head.find("Retry-After: 5"), std::string::npos) << head;

  open.pop_back();  // one client goes: its place is free again
  ASSERT_TRUE(streams_reach(15));
  EventClient again(port_, "127.0.0.4");
  EXPECT_TRUE(again.head().starts_with("HTTP/1.1 200")) << again.head();
}

TEST_F(LiveEventsTest, AClientThatStopsReadingIsClosedAndTheOthersGoOn) {
  ServiceSettings settings;
  settings.limits.stream_stall = 200ms;
  settings.events.stall = 200ms;
  start(settings);
  EventClient reading(port_, "127.0.0.1");
  ASSERT_TRUE(reading.next_event());
  // Never reads; with a small buffer the connection is full after a few
  // large events.
  EventClient stalled(port_, "127.0.0.2", "", 2048);
  ASSERT_TRUE(streams_reach(2));

  // Each failing read changes the kept error; a long one makes a long
  // state event.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);  // a loaded machine may take long
  int reads = 0;
  const auto deadline = Clock::now() + 20s;
  while (service_->event_streams() > 1 && Clock::now() < deadline) {
    runner_.set_otherwise(
        failed_read(8000, reads % 2 == 0 ? 'a' : 'b'));
    ASSERT_EQ(status_of(client.Get("/status")), 502);
    ++reads;
    // The reading client has every event, however the other fares.
    std::optional<EventClient::Event> event = reading.next_event();
    ASSERT_TRUE(event) << "after " << reads << " reads";
    EXPECT_EQ(event->data["error"], std::string(8000, reads % 2 == 1 ? 'a' : 'b'));
  }
  // The server has let go of it. (What it had sent still sits in the
  // stalled client's window; when that client reads it is TCP's business.)
  EXPECT_EQ(service_->event_streams(), 1u) << "after " << reads << " reads";
  // The reading one is still served.
  runner_.set_otherwise(core::Result<std::string>(core::fail("box down")));
  ASSERT_EQ(status_of(client.Get("/status")), 502);
  std::optional<EventClient::Event> last = reading.next_event();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data["error"], "box down");
}

// Small events, as a day at the box makes them: the kernel takes each one
// from the stream at once, whether the client reads or not, until the
// client's receive buffer is full. From then on the bytes wait in the
// socket, and that is what closes the stream, counted as dropped. The hub's
// own checks are set far off here, so that only the socket can tell.
TEST_F(LiveEventsTest, AClientThatNeverReadsSmallEventsIsClosedAndCounted) {
  ServiceSettings settings;
  settings.limits.stream_stall = 300ms;
  settings.events.stall = 1h;
  settings.events.queue_events = 1'000'000;
  start(settings);
  EventClient stalled(port_, "127.0.0.2", "", 2048);
  ASSERT_TRUE(streams_reach(1));

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);  // a loaded machine may take long
  auto dropped = [&client] {
    httplib::Result metrics = client.Get("/metrics");
    return metrics && metrics->body.find("ladewartd_event_streams_dropped_total 1\n") !=
                          std::string::npos;
  };
  // What fills the sockets is the number of events (a few hundred), not
  // the time they take: the loop is bounded by reads, and a loaded machine
  // that makes them slowly only makes it take longer.
  constexpr int kMaxReads = 20'000;
  int reads = 0;
  for (; reads < kMaxReads; ++reads) {
    if (reads % 16 == 0 && dropped()) break;
    // Each failing read changes the kept error: one state event of about
    // 200 bytes.
    runner_.set_otherwise(core::Result<std::string>(
        core::fail("page load error " + std::to_string(reads))));
    ASSERT_EQ(status_of(client.Get("/status")), 502);
  }
  EXPECT_TRUE(dropped()) << "after " << reads << " reads, " << service_->event_streams()
                         << " streams open";
  EXPECT_TRUE(streams_reach(0)) << "after " << reads << " reads";
}

TEST_F(LiveEventsTest, StopEndsEveryStreamAtOnceTheStalledOneToo) {
  start(ServiceSettings{});  // a 30 s job bound: a stop waiting on streams would take 35 s
  EventClient a(port_, "127.0.0.1");
  EventClient b(port_, "127.0.0.2");
  EventClient stalled(port_, "127.0.0.3", "", 2048);
  ASSERT_TRUE(a.next_event());
  ASSERT_TRUE(b.next_event());
  ASSERT_TRUE(streams_reach(3));
  // Enough large events that the one that never reads has its connection
  // full (its 5 s are not up yet).
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);  // a loaded machine may take long
  for (int i = 0; i < 12; ++i) {
    runner_.set_otherwise(
        failed_read(8000, i % 2 == 0 ? 'a' : 'b'));
    ASSERT_EQ(status_of(client.Get("/status")), 502);
    ASSERT_TRUE(a.next_event());
    ASSERT_TRUE(b.next_event());
  }
  service_->stop();
  // serve() returns once every connection's thread has ended, the stalled
  // one's included.
  EXPECT_EQ(serving_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(a.ends());
  EXPECT_TRUE(b.ends());
}

}  // namespace
}  // namespace ladewartd
