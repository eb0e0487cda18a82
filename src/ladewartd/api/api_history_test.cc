// GET /history and GET /sessions: the charging log through the API's door.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "ladewartd/api/api.h"
#include "tests/support/fake_runner.h"
#include "tests/support/leftovers.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// Holds what an Api refers to, so that each test can build its own with api() and choose the log
// and the token. The Api lives in the test body and is gone before these members are destroyed,
// which keeps the rule that queue, kept state and metrics outlive it.
class ApiHistoryTest : public ::testing::Test {
 protected:
  // `log` null: the service has none; `token` empty: none needed.
  std::unique_ptr<Api> api(ChargingLog* log, std::string token = "") {
    Api::Settings settings;
    settings.token = std::move(token);
    settings.charging_log = log;
    return std::make_unique<Api>(queue_, kept_, metrics_, settings);
  }

  // The Host is a loopback one, so a request without a token passes the Host check; with an empty
  // Host it would end in a 421 before the query is looked at.
  static HttpRequest get(std::string path,
                         std::vector<std::pair<std::string, std::string>> query = {}) {
    HttpRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    r.host = "127.0.0.1:8468";
    return r;
  }

  // The swallowed log lines: the in-memory log says what it is.
  core::log::ScopedSink quiet_{[](std::string_view) {}};
  // Declared before queue_, which keeps a reference to it: members are built in this order and
  // destroyed in the reverse one.
  FakeRunner runner_;
  KeptState kept_;
  JobQueue queue_{runner_, std::chrono::hours(1),
                  core::Error("job timed out", core::ErrorKind::kDeadlineExceeded),
                  [](const Job&, const core::Result<PageRead>&) {}};
  Metrics metrics_;
  ChargingLog log_{ChargingLog::Settings{}};  // in memory
};

// A read `ago` before now.
StateSnapshot read_before(std::string status, std::string modus, std::chrono::seconds ago) {
  StateSnapshot s;
  s.status = std::move(status);
  s.modus = std::move(modus);
  s.read_at = std::chrono::system_clock::now() - ago;
  return s;
}

TEST_F(ApiHistoryTest, HistoryAndSessionsAnswerJsonFromTheLog) {
  // The entries go in by age: the Connected read 120 s back, then the press, then the Charging
  // read, both 60 s back. The press takes its time first, so it stays entry 1 and the Charging
  // read entry 2.
  log_.state_changed(read_before("Connected", "Eco", 120s));
  PressRecord press;
  press.button = "start";
  press.route = Route::kHttp;
  press.went_through = true;
  press.at = std::chrono::system_clock::now() - 60s;
  log_.pressed(press);
  log_.state_changed(read_before("Charging", "Eco", 60s));
  ASSERT_TRUE(log_.wait_written(10s));
  auto http = api(&log_);

  // Without a window: the last day, which holds all of it.
  HttpReply reply = http->handle(get("/history"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["truncated"], false);
  ASSERT_EQ(body["entries"].size(), 3u) << reply.body;
  EXPECT_EQ(body["entries"][1]["kind"], "press");
  EXPECT_EQ(body["entries"][1]["route"], "http");
  EXPECT_EQ(body["entries"][2]["status"], "Charging");

  // A window from before the log began: nothing in it.
  reply = http->handle(get("/history", {{"since", "2020-01-01T00:00:00Z"}, {"until", "1577923200"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  body = nlohmann::json::parse(reply.body);
  // One bound is given as ISO text and the other as Unix seconds, yet both come back as ISO text:
  // 1577923200 is 2020-01-01T00:00:00Z (1577836800) plus 86400 s.
  EXPECT_EQ(body["since"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(body["until"], "2020-01-02T00:00:00Z");
  EXPECT_TRUE(body["entries"].empty());

  reply = http->handle(get("/sessions", {{"limit", "5"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  body = nlohmann::json::parse(reply.body);
  ASSERT_EQ(body["sessions"].size(), 1u) << reply.body;
  // The Charging read opened a session that no later read has ended, so its end is null. The press
  // logged just before that read counts as one of the session's.
  EXPECT_TRUE(body["sessions"][0]["end"].is_null());
  EXPECT_EQ(body["sessions"][0]["presses"], 1);
}

TEST_F(ApiHistoryTest, MalformedQueriesAre400WithAJsonError) {
  auto http = api(&log_);
  // The reversed window starts 3600 s after its end. The one from 0 spans about 20804 days, far
  // beyond the 400 allowed. A limit of 0 is refused and not taken for the default.
  const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> cases[] = {
      {"/history", {{"since", "yesterday"}}},
      {"/history", {{"since", "1797494400"}, {"until", "1797490800"}}},  // reversed
      {"/history", {{"since", "0"}, {"until", "1797490800"}}},          // decades
      {"/sessions", {{"limit", "0"}}},
      {"/sessions", {{"limit", "many"}}},
  };
  for (const auto& [path, query] : cases) {
    SCOPED_TRACE(path + " " + query.front().second);
    HttpReply reply = http->handle(get(path, query));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_TRUE(nlohmann::json::parse(reply.body)["error"].is_string()) << reply.body;
  }
}

TEST_F(ApiHistoryTest, ALogThatIsOffAnswers503) {
  support::TempDir dir("ladewart-api-history");
  // 4096 bytes of 'x' stand where the log's database belongs, and they are no SQLite file. The
  // stream is a temporary, so it is flushed and closed at the end of this statement, before the
  // log opens the file.
  std::ofstream(dir.path() + "/charging-log.sqlite3") << std::string(4096, 'x');
  ChargingLog::Settings settings;
  settings.state_dir = dir.path();
  // Declared before the Api that uses it, because the settings hold a plain pointer to the log,
  // which must stay valid as long as that Api.
  ChargingLog broken(settings);
  auto with_broken = api(&broken);
  auto without = api(nullptr);
  for (Api* a : {with_broken.get(), without.get()}) {
    for (const char* path : {"/history", "/sessions"}) {
      SCOPED_TRACE(path);
      HttpReply reply = a->handle(get(path));
      EXPECT_EQ(reply.status, 503);
      EXPECT_EQ(reply.content_type, "application/json");
      EXPECT_FALSE(nlohmann::json::parse(reply.body)["error"].get<std::string>().empty());
    }
  }
}

TEST_F(ApiHistoryTest, TheDoorChecksHoldAsForEveryPath) {
  auto http = api(&log_, "s3cret");
  for (const char* path : {"/history", "/sessions"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http->handle(get(path)).status, 401);
    HttpRequest authorized = get(path);
    authorized.authorization = "Bearer s3cret";
    EXPECT_EQ(http->handle(authorized).status, 200);

    // By a name that is not the service's the token still counts (a
    // rebound page has none), and the lack of it still refuses.
    HttpRequest other_name = authorized;
    other_name.host = "evil.example:8468";
    EXPECT_EQ(http->handle(other_name).status, 200);
    other_name.authorization.clear();
    EXPECT_EQ(http->handle(other_name).status, 401);
    // The copy keeps the right token, so the 403 shows that the Origin check refuses a foreign
    // page whatever credential comes with it.
    HttpRequest foreign = authorized;
    foreign.origin = "http://evil.example";
    EXPECT_EQ(http->handle(foreign).status, 403);
    HttpRequest post = authorized;
    post.method = "POST";
    HttpReply refused = http->handle(post);
    EXPECT_EQ(refused.status, 405);
    // No job behind them: HEAD is answered like GET.
    HttpRequest head = authorized;
    head.method = "HEAD";
    EXPECT_EQ(http->handle(head).status, 200);
  }
  // Covers the answered requests as well as the refused ones: both paths are served from the log,
  // without a page load.
  EXPECT_TRUE(runner_.jobs().empty());
}

}  // namespace
}  // namespace ladewartd
