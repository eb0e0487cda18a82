#include "ladewartd/events/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = EventHub::Clock;

std::chrono::system_clock::time_point at(int hour) {
  // 2026-12-17T00:00:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797465600)) +
         std::chrono::hours(hour);
}

TEST(EventData, StateAndPressAsOneLineOfJson) {
  struct Case {
    const char* name;
    std::string data;
    const char* expected;
  };
  StateSnapshot full;
  full.status = "Charging";
  full.modus = "Eco";
  full.read_at = at(8);
  full.charging_allowed = true;
  StateSnapshot failing = full;
  failing.charging_allowed = false;
  failing.last_error = "page load error net::ERR_CONNECTION_REFUSED";
  StateSnapshot garbled;
  garbled.last_error = "bad \xff byte\nand a line";
  PressRecord press{"start", Route::kPage, true, "", at(9)};
  PressRecord failed{"eco", Route::kMqtt, false, "job timed out", at(10)};
  const Case cases[] = {
      {"nothing known yet", state_event_data(StateSnapshot{}, ServiceHealth{}),
       R"({"status":null,"modus":null,"read_at":null,"charging_allowed":null,"error":null,)"
       R"("browser_warm":false,"mqtt":"off"})"},
      {"read", state_event_data(full, ServiceHealth{true, "connected"}),
       R"({"status":"Charging","modus":"Eco","read_at":"2026-12-17T08:00:00Z",)"
       R"("charging_allowed":true,"error":null,"browser_warm":true,"mqtt":"connected"})"},
      {"read failing", state_event_data(failing, ServiceHealth{false, "disconnected"}),
       R"({"status":"Charging","modus":"Eco","read_at":"2026-12-17T08:00:00Z",)"
       R"("charging_allowed":false,"error":"page load error net::ERR_CONNECTION_REFUSED",)"
       R"("browser_warm":false,"mqtt":"disconnected"})"},
      // Still one line, and valid UTF-8 whatever the page sent.
      {"error text from outside", state_event_data(garbled, ServiceHealth{}),
       "{\"status\":null,\"modus\":null,\"read_at\":null,\"charging_allowed\":null,"
       "\"error\":\"bad \xef\xbf\xbd byte\\nand a line\",\"browser_warm\":false,\"mqtt\":\"off\"}"},
      {"press", press_event_data(press),
       R"({"button":"start","route":"page","ok":true,"error":null,"at":"2026-12-17T09:00:00Z"})"},
      {"failed press", press_event_data(failed),
       R"({"button":"eco","route":"mqtt","ok":false,"error":"job timed out",)"
       R"("at":"2026-12-17T10:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data, c.expected);
  }
  EXPECT_EQ(sse_event("press", 7, "{}"), "event: press\nid: 7\ndata: {}\n\n");
}

// One event as a stream hands it out: its name, id and data.
struct Event {
  std::string name;
  std::uint64_t id = 0;
  nlohmann::json data;
};

Event parse(const std::string& text) {
  Event event;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("event: ")) event.name = line.substr(7);
    if (line.starts_with("id: ")) event.id = std::stoull(line.substr(4));
    if (line.starts_with("data: ")) event.data = nlohmann::json::parse(line.substr(6));
    start = end + 1;
  }
  return event;
}

class EventHubTest : public ::testing::Test {
 protected:
  static EventHub::Settings settings() {
    EventHub::Settings s;
    s.max_streams = 3;
    s.queue_events = 4;
    s.stall = 5s;
    s.keep_alive = 1h;  // none unless a test asks for them
    return s;
  }

  explicit EventHubTest(EventHub::Settings s = settings())
      : hub_(
            s,
            [this] {
              return ServiceHealth{warm_.load(), "off"};
            },
            [this] { return now_.load(); }) {}

  // A new stream; null when the hub refuses one.
  std::shared_ptr<BodyStream> open() {
    core::Result<std::shared_ptr<BodyStream>> stream = hub_.open();
    return stream ? *stream : nullptr;
  }

  // The next piece of `stream`, parsed; it must have one waiting.
  static Event take(BodyStream& stream) {
    std::optional<std::string> next = stream.next();
    EXPECT_TRUE(next.has_value());
    return next ? parse(*next) : Event{};
  }

  static StateSnapshot state(const char* status) {
    StateSnapshot s;
    s.status = status;
    s.modus = "Eco";
    return s;
  }

  std::atomic<bool> warm_{false};
  std::atomic<Clock::time_point> now_{Clock::time_point(1h)};
  EventHub hub_;
};

TEST_F(EventHubTest, EveryStreamGetsTheStateThenEveryEventInOrder) {
  hub_.state_changed(state("Connected"));
  std::shared_ptr<BodyStream> a = open();
  std::shared_ptr<BodyStream> b = open();
  ASSERT_TRUE(a && b);
  hub_.pressed(PressRecord{"start", Route::kHttp, true, "", at(8)});
  hub_.state_changed(state("Charging"));

  for (BodyStream* stream : {a.get(), b.get()}) {
    Event first = take(*stream);
    Event press = take(*stream);
    Event changed = take(*stream);
    EXPECT_EQ(first.name, "state");
    EXPECT_EQ(first.data["status"], "Connected");  // the state as last told, on connect
    EXPECT_EQ(press.name, "press");
    EXPECT_EQ(press.data["button"], "start");
    EXPECT_EQ(changed.name, "state");
    EXPECT_EQ(changed.data["status"], "Charging");
    EXPECT_LT(first.id, press.id);
    EXPECT_LT(press.id, changed.id);
  }
}

TEST_F(EventHubTest, AtMostMaxStreamsAndNoneAfterStop) {
  std::vector<std::shared_ptr<BodyStream>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open());
  core::Result<std::shared_ptr<BodyStream>> full = hub_.open();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "too many event streams");
  EXPECT_NE(full.error().kind(), core::ErrorKind::kCanceled);
  EXPECT_EQ(hub_.streams(), 3u);
  streams.pop_back();  // the server let go of one: its client went
  EXPECT_NE(open(), nullptr);

  // A connection thread waiting for its next event is let go by stop().
  std::shared_ptr<BodyStream> waiting = streams.front();
  (void)take(*waiting);
  auto next = std::async(std::launch::async, [waiting] { return waiting->next(); });
  hub_.stop();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(next.get().has_value());
  // From then on a client is told the service is going, not that it is
  // full, also with every place free.
  streams.clear();
  core::Result<std::shared_ptr<BodyStream>> stopping = hub_.open();
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().text(), "the service is shutting down");
  EXPECT_EQ(stopping.error().kind(), core::ErrorKind::kCanceled);
}

TEST_F(EventHubTest, AStreamWhoseClientFallsBehindIsEndedAndTheOthersGoOn) {
  std::shared_ptr<BodyStream> taking = open();
  std::shared_ptr<BodyStream> stalled = open();
  (void)take(*taking);
  hub_.state_changed(state("Connected"));
  EXPECT_EQ(take(*taking).data["status"], "Connected");
  // The stalled client's connect state and this event wait in its queue.
  now_ = now_.load() + 4999ms;
  hub_.state_changed(state("Charging"));
  EXPECT_EQ(take(*taking).data["status"], "Charging");
  EXPECT_EQ(hub_.streams_dropped(), 0u);

  now_ = now_.load() + 1ms;  // its oldest event has waited 5 s
  hub_.state_changed(state("Connected"));
  EXPECT_EQ(take(*taking).data["status"], "Connected");
  EXPECT_FALSE(stalled->next().has_value());
  EXPECT_EQ(hub_.streams_dropped(), 1u);

  // A full queue ends a stream as well, however fast the events come.
  std::shared_ptr<BodyStream> slow = open();  // its connect state: 1 of 4
  for (const char* status : {"Charging", "Connected", "Charging"})
    hub_.state_changed(state(status));
  hub_.state_changed(state("Connected"));  // the fifth
  EXPECT_FALSE(slow->next().has_value());
  EXPECT_EQ(hub_.streams_dropped(), 2u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(take(*taking).name, "state");
}

// The server closes a stream whose client stopped taking what the kernel
// holds; the hub may find the same client behind too. Counted once.
TEST_F(EventHubTest, AStreamTheServerDropsCountsOnceWhoeverNoticesFirst) {
  std::shared_ptr<BodyStream> stream = open();
  std::shared_ptr<BodyStream> ended = open();
  ended->end();
  ended->stalled();  // a stream ended for another reason is no drop
  stream->stalled();
  stream->stalled();
  EXPECT_FALSE(stream->next().has_value());
  for (int i = 0; i < 5; ++i) hub_.state_changed(state(i % 2 == 0 ? "Charging" : "Connected"));
  EXPECT_EQ(hub_.streams_dropped(), 1u);
}

TEST_F(EventHubTest, AChangeOfHealthAloneSendsTheStateAgain) {
  hub_.state_changed(state("Connected"));
  std::shared_ptr<BodyStream> stream = open();
  (void)take(*stream);
  hub_.health_may_have_changed();  // nothing changed: nothing sent
  warm_ = true;
  hub_.health_may_have_changed();
  Event event = take(*stream);
  EXPECT_EQ(event.name, "state");
  EXPECT_EQ(event.data["browser_warm"], true);
  EXPECT_EQ(event.data["status"], "Connected");
}

class EventHubKeepAliveTest : public EventHubTest {
 protected:
  static EventHub::Settings quick() {
    EventHub::Settings s = settings();
    s.keep_alive = 20ms;
    return s;
  }
  EventHubKeepAliveTest() : EventHubTest(quick()) {}
};

TEST_F(EventHubKeepAliveTest, AQuietStreamGetsAComment) {
  std::shared_ptr<BodyStream> stream = open();
  (void)take(*stream);
  EXPECT_EQ(stream->next(), ": keep-alive\n\n");
}

}  // namespace
}  // namespace ladewartd
