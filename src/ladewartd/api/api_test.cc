/*
 * Sends hand-made requests straight into Api::handle() and checks the status, the headers and the
 * body, and through a fake runner which jobs would have reached the browser. The base fixture
 * wires queue, kept state and metrics to one Api without a token; the derived ones set a token or
 * add helpers for logins and page headers. Since one Api serves a whole test, kept state, sessions
 * and the budget for wrong tokens carry over from request to request, so the order of the rows in
 * several tables counts. Where a refusal is expected, the job count often proves that nothing was
 * pressed or loaded.
 */
#include "ladewartd/api/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "ladewartd/page/page.h"
#include "tests/support/fake_runner.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

// The members are built in the order they are declared: the runner and the kept state come before
// the queue that uses them, and api_ comes last because it takes references to the others. Moving
// api_ up would hand it members that are not yet built.
class ApiTest : public ::testing::Test {
 protected:
  // The derived fixtures pass their token here. GoogleTest makes a new fixture for each test, so
  // no session, kept state or spent budget leaks from one test into the next.
  explicit ApiTest(std::string token = "")
      : api_(queue_, kept_, metrics_, settings(std::move(token))) {}

  // Static, because the constructor calls it while api_ is still being built. A test that needs an
  // Api with other settings starts from this set and changes what it needs.
  static Api::Settings settings(std::string token) {
    Api::Settings s;
    s.token = std::move(token);
    // TheTimeBoundCountsFromTheHeaders depends on this value: it sends a request whose headers
    // came 31 s ago, one second past the bound.
    s.job_timeout = 30s;
    s.gauges = [] {
      Metrics::Gauges gauges;
      // 200 << 20 is 209715200, the figure the metrics test looks for in the text; change both
      // together.
      gauges.browser_resident_bytes = 200 << 20;
      gauges.browser_proportional_bytes = 90 << 20;
      gauges.service_resident_bytes = 9 << 20;
      gauges.presses_abandoned = 3;
      gauges.charging_log = Metrics::Gauges::ChargingLogFigures{false, 7};
      gauges.process.start_time_seconds = 1700000000.5;
      gauges.process.max_fds = 4096;
      return gauges;
    };
    s.listen_host = "192.168.1.5";
    // Written with a capital on purpose: the door test sends "wallbox.LAN", so a match needs both
    // the setting and the header compared without regard to case.
    s.allow_hosts = {"Wallbox.lan"};
    s.diagnostics = [] { return std::string(R"({"made_at":"2026-12-18T10:15:00Z"})"); };
    // No verdict comes back during a test: what a spent budget does shows
    // without waiting for it.
    s.login_throttle.per_verdict = std::chrono::hours(1);
    return s;
  }

  // A request as a local client sends it: Host names the loopback address.
  static HttpRequest request(std::string method, std::string path,
                             std::string authorization = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = "127.0.0.1:8468";
    r.authorization = std::move(authorization);
    return r;
  }

  HttpReply get(std::string path, std::string authorization = "") {
    return api_.handle(request("GET", std::move(path), std::move(authorization)));
  }
  // The unrelated parameter comes first, so the API has to find max_age by its name and not by its
  // place in the query.
  HttpReply get_max_age(std::string path, std::string max_age) {
    HttpRequest r = request("GET", std::move(path));
    r.query = {{"other", "1"}, {"max_age", std::move(max_age)}};
    return api_.handle(r);
  }
  HttpReply post(std::string path, std::string authorization = "") {
    return api_.handle(request("POST", std::move(path), std::move(authorization)));
  }

  // Gives the first header of exactly this name, upper and lower case included, and "" when there
  // is none. A check against "" therefore says that the header is absent or empty.
  static std::string header(const HttpReply& reply, std::string_view name) {
    for (const auto& [n, value] : reply.headers) {
      if (n == name) return value;
    }
    return "";
  }

  FakeRunner runner_;
  // Wired as the service wires them: every read feeds the kept state.
  KeptState kept_;
  JobQueue queue_{runner_, std::chrono::hours(1),
                  core::Error("job timed out", core::ErrorKind::kDeadlineExceeded),
                  [this](const Job& job, const core::Result<PageRead>& result) {
                    // Without this early return a picture would fall into the else branch below
                    // and be noted in the kept state as a press.
                    if (job.kind == JobKind::kPicture) return;
                    if (job.kind == JobKind::kRead) {
                      // The result is passed on whole, so the kept state hears of failed reads
                      // too.
                      kept_.record(result);
                    } else {
                      // The xpath tells the kept state which button it was, and the flag whether
                      // the press went through. Both matter: a failed stop must not count as a
                      // stop.
                      kept_.pressed(job.xpath, result.has_value());
                    }
                  }};
  Metrics metrics_;
  Api api_;
};

TEST_F(ApiTest, ReadsAnswerTheWordAsLadewartPrintsIt) {
  struct Case {
    const char* name;
    const char* path;
    std::string page;
    std::string word;
  };
  // "NotConnected" has "Connected" inside it and must still come out whole. Where a page shows
  // both Connected and Charging, Charging is the answer, though it stands second.
  const Case cases[] = {
      {"status", "/status", "Wallbox Status: NotConnected Mode Fast", "NotConnected"},
      {"charging wins", "/status", "Connected Charging", "Charging"},
      {"mode", "/modus", "Status Connected Mode Solar", "Solar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the page that answers a job for which no script() entry is left.
    runner_.set_otherwise(c.page);
    HttpReply reply = get(c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.word);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  }
}

TEST_F(ApiTest, AReadWithoutAWordIsRetriedThenAnswers503InGerman) {
  runner_.set_otherwise(std::string("nothing here yet"));
  HttpReply status = get("/status");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.body, "Fehler: Status konnte nicht ermittelt werden");
  // Checked before /modus is asked, because the runner's list keeps growing through the test and
  // the second read adds its own tries.
  EXPECT_EQ(runner_.jobs().size(), 4u);  // the first read and three retries

  HttpReply mode = get("/modus");
  EXPECT_EQ(mode.status, 503);
  // This text ends in a full stop and the one for the status does not. Clients see the texts
  // exactly so, and both are compared letter by letter.
  EXPECT_EQ(mode.body, "Fehler: Modus konnte nicht ermittelt werden.");
}

TEST_F(ApiTest, ARetryThatFindsTheWordAnswers200) {
  // The two pages without a word use up the first two tries, so the third load gets the page set
  // below: 200 after three jobs, still within the four a read may take.
  runner_.script({std::string("loading"), std::string("loading")});
  runner_.set_otherwise(std::string("Mode Eco Connected"));
  HttpReply reply = get("/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Connected");
  EXPECT_EQ(runner_.jobs().size(), 3u);
}

TEST_F(ApiTest, StateReadsBothWordsFromOneLoad) {
  runner_.set_otherwise(std::string("Status Charging Mode Fast"));
  HttpReply reply = get("/state");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["status"], "Charging");
  EXPECT_EQ(body["modus"], "Fast");
  const std::string at = body["read_at"];
  // Ten characters of date, the T, eight of time and the Z make 20. It is an ASSERT because at[10]
  // and back() below need a string of that length.
  ASSERT_EQ(at.size(), 20u) << at;  // 2026-12-16T07:00:00Z
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

TEST_F(ApiTest, MaxAgeAnswersFromTheKeptStateWithoutALoad) {
  runner_.set_otherwise(std::string("Status Charging Mode Fast"));
  // Nothing kept yet: the page is read, and that read is kept.
  HttpReply first = get_max_age("/status", "60");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "Charging");
  // No Age header marks an answer that came from a page load. This holds although the request
  // asked for max_age, since there was nothing kept to answer from.
  EXPECT_EQ(header(first, "Age"), "");
  ASSERT_EQ(runner_.jobs().size(), 1u);

  struct Case {
    const char* path;
    const char* body;  // empty: JSON, checked below
    const char* content_type;
  };
  const Case cases[] = {
      {"/status", "Charging", "text/plain; charset=utf-8"},
      {"/modus", "Fast", "text/plain; charset=utf-8"},
      {"/state", "", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply reply = get_max_age(c.path, "60");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, c.content_type);
    // The kept read was made a moment ago, so its age in whole seconds is 0. That the header is
    // there at all shows that the kept state answered.
    EXPECT_EQ(header(reply, "Age"), "0");
    if (*c.body != '\0') {
      EXPECT_EQ(reply.body, c.body);
    } else {
      nlohmann::json body = nlohmann::json::parse(reply.body);
      EXPECT_EQ(body["status"], "Charging");
      EXPECT_EQ(body["modus"], "Fast");
      EXPECT_TRUE(body.contains("read_at"));
    }
  }
  EXPECT_EQ(runner_.jobs().size(), 1u) << "the kept state answered without a load";

  // Without max_age every read loads the page, as before.
  EXPECT_EQ(get("/modus").body, "Fast");
  // The second job shows that a young kept state is not used unless the request asks for it with
  // max_age.
  EXPECT_EQ(runner_.jobs().size(), 2u);
}

// Age alone does not make the kept state fit: a read from before a press may show what the press
// has since changed.
TEST_F(ApiTest, APressMakesTheKeptStateUnfitUntilTheNextRead) {
  runner_.set_otherwise(std::string("Status Connected Mode Eco"));
  ASSERT_EQ(get("/state").status, 200);
  ASSERT_EQ(post("/start").status, 200);
  // The page changes after the press, so an answer from the read made before it would say
  // "Connected" and be caught.
  runner_.set_otherwise(std::string("Status Charging Mode Eco"));
  HttpReply after = get_max_age("/status", "3600");
  EXPECT_EQ(after.body, "Charging");
  EXPECT_EQ(header(after, "Age"), "");
  EXPECT_EQ(runner_.jobs().size(), 3u);  // read, press, the fresh read
  EXPECT_EQ(get_max_age("/status", "3600").body, "Charging");
  // The fresh read has replaced the unfit one, so the same request is now answered without a load
  // and the count stays at 3.
  EXPECT_EQ(runner_.jobs().size(), 3u);
}

TEST_F(ApiTest, StateTellsWhetherChargingIsAllowedAfterThePressesMade) {
  // Each step: a press (or none), then GET /state, fresh and from the kept
  // state, on the page given.
  struct Step {
    const char* press;  // empty: none
    const char* page;
    nlohmann::json allowed;
  };
  // The steps build on one another. Nothing is known at first (null); start gives true, and
  // setting Eco leaves that alone; stop gives false. Then a page that shows Charging turns it back
  // to true without a press, the next stop gives false while the box is Finishing, and
  // NotConnected returns it to null. Another order would need other expected values.
  const Step steps[] = {
      {"", "Status Connected Mode Eco", nullptr},
      {"/start", "Status Connected Mode Eco", true},  // the car waits: still allowed
      {"/eco", "Status Connected Mode Eco", true},
      {"/stop", "Status Connected Mode Eco", false},
      {"", "Status Charging Mode Eco", true},
      {"/stop", "Status Finishing Mode Eco", false},
      {"", "Status NotConnected Mode Eco", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.press) + " " + step.page);
    runner_.set_otherwise(std::string(step.page));
    if (*step.press != '\0') {
      ASSERT_EQ(post(step.press).status, 200);
    }
    HttpReply fresh = get("/state");
    ASSERT_EQ(fresh.status, 200);
    nlohmann::json body = nlohmann::json::parse(fresh.body);
    // Needed before the comparison: operator[] on a non-const JSON object adds a missing key as
    // null, so the steps that expect null would pass without the field.
    ASSERT_TRUE(body.contains("charging_allowed"));
    EXPECT_EQ(body["charging_allowed"], step.allowed);
    // The read just above was recorded in the kept state, so the fresh answer and the kept one are
    // compared for the same page and the same presses.
    HttpReply kept = get_max_age("/state", "3600");
    EXPECT_EQ(header(kept, "Age"), "0");
    EXPECT_EQ(nlohmann::json::parse(kept.body)["charging_allowed"], step.allowed);
  }
}

TEST_F(ApiTest, AFailedPressLeavesWhetherChargingIsAllowed) {
  runner_.set_otherwise(std::string("Status Connected Mode Eco"));
  ASSERT_EQ(post("/start").status, 200);
  // The one scripted failure goes to the stop press that follows. The read after it gets the
  // ordinary page again, and the permission given by /start still holds; had the failed stop
  // counted, the answer would be false.
  runner_.script({core::fail(core::Error("no button"))});
  ASSERT_EQ(post("/stop").status, 502);
  EXPECT_EQ(nlohmann::json::parse(get("/state").body)["charging_allowed"], true);
}

TEST_F(ApiTest, AHugeMaxAgeMeansADayAndStillAnswersFromTheKeptState) {
  runner_.set_otherwise(std::string("Status Charging Mode Fast"));
  ASSERT_EQ(get("/status").status, 200);
  // 86400 s is one day and 86401 the first value beyond it. 9223372037 s is the first whole number
  // of seconds that no longer fits a signed 64-bit count of nanoseconds, so a plain conversion
  // would overflow and the kept state could seem too old. 9999999999 is the largest number of ten
  // digits.
  for (const char* age : {"86400", "86401", "9223372037", "9999999999"}) {
    SCOPED_TRACE(age);
    HttpReply reply = get_max_age("/status", age);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Charging");
    EXPECT_EQ(header(reply, "Age"), "0") << "answered from the kept state";
  }
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

TEST_F(ApiTest, AMalformedMaxAgeIsRefused) {
  runner_.set_otherwise(std::string("Status Connected Mode Eco"));
  // Digits alone are accepted: no sign, fraction, blank or unit, and not the empty value. The last
  // one is a number but has eleven digits, one more than the longest value the test above sees
  // accepted.
  for (const char* bad : {"", "abc", "-1", "1.5", " 5", "5s", "99999999999"}) {
    SCOPED_TRACE(bad);
    HttpReply word = get_max_age("/status", bad);
    EXPECT_EQ(word.status, 400);
    HttpReply state = get_max_age("/state", bad);
    EXPECT_EQ(state.status, 400);
    EXPECT_EQ(state.content_type, "application/json");
    EXPECT_TRUE(nlohmann::json::parse(state.body)["status"].is_null());
  }
  // The value is checked before anything is queued, so a malformed max_age does not fall back to a
  // fresh page load.
  EXPECT_TRUE(runner_.jobs().empty());
}

TEST_F(ApiTest, PressesEachButtonOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"/start", "Start Charging"}, {"/stop", "Stop Charging"}, {"/eco", "Set Eco"},
      {"/full", "Set Full"},        {"/solar", "Set Solar"},
  };
  for (const auto& [path, label] : cases) {
    SCOPED_TRACE(path);
    HttpReply reply = post(path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "Kommando wurde gesendet");
    // A copy of the runner's list, taken after the reply: handle() blocks until its job has run,
    // so the last entry is this request's press.
    std::vector<Job> jobs = runner_.jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back().kind, JobKind::kPress);
    // Ties each path to its button by the label inside the xpath, so two paths swapped in the API
    // would fail here although both still answer 200.
    EXPECT_NE(jobs.back().xpath.find(label), std::string::npos) << jobs.back().xpath;
  }
  // Five requests, five jobs: a press is sent to the box once, without the further tries that a
  // read makes when it finds no word.
  EXPECT_EQ(runner_.jobs().size(), 5u);
}

TEST_F(ApiTest, FailedJobsMapToStatusCodes) {
  struct Case {
    const char* name;
    core::Error error;
    int status;
  };
  const Case cases[] = {
      {"page error", core::Error("page load error net::ERR_CONNECTION_REFUSED"), 502},
      {"time bound",
       core::Error("job timed out after 30s while loading http://b/wallbox",
                   core::ErrorKind::kDeadlineExceeded),
       504},
      {"shutting down", core::Error("the service is shutting down", core::ErrorKind::kCanceled),
       503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/status", "/state", "/start"}) {
      SCOPED_TRACE(path);
      // The failure is scripted anew for each path because one entry serves one job; the next
      // request would otherwise get the fake's ordinary answer.
      runner_.script({core::fail(c.error)});
      HttpReply reply = api_.handle(request(std::string(path) == "/start" ? "POST" : "GET", path));
      EXPECT_EQ(reply.status, c.status);
      if (std::string(path) == "/state") {
        // JSON clients read /state: its failures are JSON with the same code.
        EXPECT_EQ(reply.content_type, "application/json");
        // Compares the whole object, so an error reply with a field more or less fails too, for
        // instance one that carried charging_allowed.
        EXPECT_EQ(nlohmann::json::parse(reply.body),
                  nlohmann::json({{"error", c.error.text()}, {"status", nullptr},
                                  {"modus", nullptr}}));
      } else {
        EXPECT_EQ(reply.body, c.error.text());
      }
    }
  }
}

// The document is made on request without a job, and comes as a file to
// save; the picture is a job of its own, its base64 sent as the PNG's bytes.
TEST_F(ApiTest, DiagnosticsComeAsAFileAndThePictureAsAPng) {
  HttpReply document = get("/diagnostics");
  EXPECT_EQ(document.status, 200);
  EXPECT_EQ(document.content_type, "application/json");
  EXPECT_EQ(document.body, R"({"made_at":"2026-12-18T10:15:00Z"})");
  // The name carries the date and the time to the minute, as in
  // ladewart-diagnostics-2026-12-18T1015.json. The time is the moment of the request, so its shape
  // is checked and not its value.
  EXPECT_TRUE(std::regex_match(
      header(document, "Content-Disposition"),
      std::regex(R"(attachment; filename="ladewart-diagnostics-\d{4}-\d\d-\d\dT\d{4}\.json")")))
      << header(document, "Content-Disposition");
  EXPECT_EQ(header(document, "Cache-Control"), "no-store");
  EXPECT_TRUE(runner_.jobs().empty());

  // Four answers for the four picture requests below, in this order: base64 with padding, base64
  // without it, text that is not base64, and a job that ran out of time.
  runner_.script({std::string("iVBORw0KGgo="), std::string("iVBORw0KGgoA"),
                  std::string("not base64!"),
                  core::fail(core::Error("job timed out", core::ErrorKind::kDeadlineExceeded))});
  HttpReply picture = get("/diagnostics/page.png");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.content_type, "image/png");
  EXPECT_EQ(picture.body, std::string("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(header(picture, "Cache-Control"), "no-store");
  // The ninth byte is a zero, so the length has to be given; a string made from the bare literal
  // would stop in front of it. The reply must keep such bytes, as a PNG is full of them.
  EXPECT_EQ(get("/diagnostics/page.png").body, std::string("\x89PNG\r\n\x1a\n\0", 9));
  // The job itself succeeded here, but its text cannot be turned into bytes. This counts as a
  // failure of the page or the browser and gives no broken picture with a 200.
  EXPECT_EQ(get("/diagnostics/page.png").status, 502);
  EXPECT_EQ(get("/diagnostics/page.png").status, 504);
  ASSERT_EQ(runner_.jobs().size(), 4u);
  EXPECT_EQ(runner_.jobs()[0].kind, JobKind::kPicture);
  // A picture tells the kept state nothing.
  EXPECT_FALSE(kept_.snapshot().status.has_value());
}

TEST_F(ApiTest, UnknownPathsAndWrongMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;  // the Allow header of a 405
  };
  // A 404 is for a path the API does not know, a 405 for a known path with the wrong method. The
  // two diagnostics rows show where HEAD ends: the document is made without a job and allows it,
  // the picture needs a page load and does not.
  const Case cases[] = {
      {"GET", "/nope", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"POST", "/status", 405, "GET"},
      {"GET", "/start", 405, "POST"},
      {"DELETE", "/eco", 405, "POST"},
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"GET", "/healthz", 200, ""},
      // HEAD is answered where no job is needed, and never starts one.
      {"HEAD", "/healthz", 200, ""},
      {"HEAD", "/metrics", 200, ""},
      {"HEAD", "/status", 405, "GET"},
      {"HEAD", "/state", 405, "GET"},
      {"HEAD", "/start", 405, "POST"},
      {"HEAD", "/events", 405, "GET"},
      {"GET", "/login", 405, "POST"},
      {"GET", "/events", 404, ""},  // this Api has no event streams
      {"HEAD", "/diagnostics", 200, ""},
      {"POST", "/diagnostics", 405, "GET, HEAD"},
      {"HEAD", "/diagnostics/page.png", 405, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpReply reply = api_.handle(request(c.method, c.path));
    EXPECT_EQ(reply.status, c.status);
    // Compared for each row, so the replies that are not a 405 are also held to carry no Allow
    // header.
    EXPECT_EQ(header(reply, "Allow"), c.allow);
  }
  EXPECT_TRUE(runner_.jobs().empty());
}

TEST_F(ApiTest, TheDoorChecksHostAndOriginBeforeAnything) {
  struct Case {
    const char* name;
    const char* host;
    // Empty means that no Origin header was sent, which passes. This differs from the text "null",
    // which browsers send for an opaque origin and which is refused.
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {"loopback address", "127.0.0.1:8468", std::nullopt, 200},
      {"another loopback address", "127.3.0.1", std::nullopt, 200},
      {"loopback name", "LocalHost:8468", std::nullopt, 200},
      {"IPv6 loopback", "[::1]:8468", std::nullopt, 200},
      {"the listen address", "192.168.1.5:8468", std::nullopt, 200},
      {"an allowed name, any case", "wallbox.LAN", std::nullopt, 200},
      {"own origin", "127.0.0.1:8468", "http://127.0.0.1:8468", 200},
      {"rebound name", "evil.example:8468", std::nullopt, 421},
      {"rebound name with a loopback prefix", "127.0.0.1.evil.example", std::nullopt, 421},
      {"no Host", "", std::nullopt, 421},
      {"malformed port", "127.0.0.1:84x", std::nullopt, 421},
      {"IPv6 without brackets", "::1", std::nullopt, 421},
      {"cross-site page", "127.0.0.1:8468", "http://evil.example", 403},
      {"other port of the same host", "127.0.0.1:8468", "http://127.0.0.1:3000", 403},
      {"https origin", "127.0.0.1:8468", "https://127.0.0.1:8468", 403},
      {"opaque origin", "127.0.0.1:8468", "null", 403},
      {"rebound name and cross origin", "evil.example", "http://evil.example", 421},
  };
  runner_.set_otherwise(std::string("Connected Eco"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A press, so that a request wrongly let in leaves a trace in the runner's list as well as in
    // the status.
    HttpRequest r = request("POST", "/start");
    r.host = c.host;
    r.origin = c.origin;
    EXPECT_EQ(api_.handle(r).status, c.status);
  }
  // Only the requests let in pressed.
  EXPECT_EQ(runner_.jobs().size(), 7u);
}

TEST_F(ApiTest, TheTimeBoundCountsFromTheHeaders) {
  HttpRequest late = request("POST", "/start");
  // The bound is 30 s from this moment, so the deadline has passed by a second before handle() is
  // even called.
  late.received = std::chrono::steady_clock::now() - 31s;  // waited for a handler that long
  HttpReply reply = api_.handle(late);
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(reply.body, "job timed out while waiting for the jobs before it");
  // The bound ran out before the press's turn came, so the box must not be touched: after a 504 of
  // this kind the caller can be sure nothing was pressed.
  EXPECT_TRUE(runner_.jobs().empty());
}

TEST_F(ApiTest, APressWhoseCallerHasGoneIsNotMade) {
  HttpRequest gone = request("POST", "/start");
  // Asked on behalf of the press before it is made. With the caller gone, nobody would learn that
  // the box was switched, so the press is dropped, answered with 503 and counted as abandoned.
  gone.client_present = [] { return false; };
  EXPECT_EQ(api_.handle(gone).status, 503);
  EXPECT_TRUE(runner_.jobs().empty());
  EXPECT_EQ(queue_.abandoned_presses(), 1u);

  // The counterpart: the same request with its caller still there is pressed, so the 503 above
  // came from the callback's answer.
  HttpRequest there = request("POST", "/start");
  there.client_present = [] { return true; };
  EXPECT_EQ(api_.handle(there).status, 200);
  EXPECT_EQ(runner_.jobs().size(), 1u);
}

TEST_F(ApiTest, APressFromThePageIsRecordedAsThePages) {
  runner_.set_otherwise(std::string("Connected Eco"));
  HttpRequest from_page = request("POST", "/start");
  // The value of the X-Ladewart-Client header. It decides the route noted for the press and has no
  // part in whether the press is allowed.
  from_page.client_kind = "page";
  EXPECT_EQ(api_.handle(from_page).status, 200);
  HttpRequest other = request("POST", "/stop");
  other.client_kind = "Page";  // the page sends exactly "page"
  EXPECT_EQ(api_.handle(other).status, 200);
  EXPECT_EQ(api_.handle(request("POST", "/eco")).status, 200);
  std::vector<Job> jobs = runner_.jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].route, Route::kPage);
  EXPECT_EQ(jobs[1].route, Route::kHttp);
  EXPECT_EQ(jobs[2].route, Route::kHttp);
}

TEST(ApiHostOf, TakesTheHostPartLowerCased) {
  // An empty result means malformed, and the door then refuses the request. That covers a bracket
  // left open, a port that is not a number and one of seven digits, while a colon with nothing
  // after it ("a:") still counts as the host "a".
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8468", "127.0.0.1"}, {"Box.Lan", "box.lan"}, {"[::1]:8468", "::1"},
      {"[::1]", "::1"},                {"[::1", ""},           {"a:b", ""},
      {"a:", "a"},                     {"a:1234567", ""},      {"", ""},
  };
  for (const auto& [given, host] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(host_of(given), host);
  }
}

// What the text holds is the metrics' own test; the API serves it with the
// gauges its settings read at the moment of the request.
TEST_F(ApiTest, MetricsAreServedAsPrometheusTextWithTheGauges) {
  // Counted by hand: no /status request is sent in this test, so the 1 in the expected line comes
  // from this call.
  metrics_.count_request("GET", "/status", 200);
  HttpReply reply = get("/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The second figure is the 200 << 20 that the settings' gauges function returns, which shows
  // that the function is asked when the text is made. Each line is matched with its newline, so
  // that a longer number does not pass for it.
  for (const char* line : {
           "ladewartd_requests_total{method=\"GET\",path=\"/status\",code=\"200\"} 1\n",
           "ladewartd_browser_resident_bytes 209715200\n",
       }) {
    EXPECT_NE(reply.body.find(line), std::string::npos) << line << reply.body;
  }
  EXPECT_TRUE(runner_.jobs().empty());
}

// Prometheus keeps a series of its own for each label value. Paths are compared whole and are not
// normalised, so whatever a client makes up falls under "other" and cannot add series.
TEST(ApiPathLabel, KeepsTheLabelSetSmall) {
  EXPECT_EQ(Api::path_label("/status"), "/status");
  EXPECT_EQ(Api::path_label("/status/../../etc"), "other");
  EXPECT_EQ(Api::path_label("/"), "/");
  EXPECT_EQ(Api::path_label("//"), "other");
}

// Runs the base fixture with a token set. The inherited helpers send no Authorization header
// unless a test hands them one.
class ApiTokenTest : public ApiTest {
 protected:
  ApiTokenTest() : ApiTest("s3cret") {}
};

TEST_F(ApiTokenTest, EveryPathButHealthzNeedsTheToken) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* authorization;
    int status;
  };
  // The token has to match whole: one letter less and one more are both refused. An unknown path
  // gives 401 without the token and 404 with it, so the answer does not tell an outsider which
  // paths exist. The wrong tokens here are few enough to stay within the five verdicts a client
  // group has; with more of them, the right token further down would get 429.
  const Case cases[] = {
      {"health needs none", "GET", "/healthz", "", 200},
      {"no header", "GET", "/status", "", 401},
      {"wrong token", "GET", "/status", "Bearer s3cre", 401},
      {"longer token", "GET", "/status", "Bearer s3cret2", 401},
      {"other scheme", "GET", "/status", "Basic s3cret", 401},
      {"bare token", "GET", "/status", "s3cret", 401},
      {"metrics too", "GET", "/metrics", "", 401},
      {"unknown path hides behind the token", "GET", "/nope", "", 401},
      {"press", "POST", "/start", "", 401},
      {"the diagnostics", "GET", "/diagnostics", "", 401},
      {"the page's picture", "GET", "/diagnostics/page.png", "", 401},
      {"right token", "GET", "/status", "Bearer s3cret", 200},
      {"right token, press", "POST", "/start", "Bearer s3cret", 200},
      {"right token, unknown path", "GET", "/nope", "Bearer s3cret", 404},
      {"the page needs none", "GET", "/", "", 200},
      {"nor its script", "GET", "/page.js", "", 200},
      {"nor its style sheet", "HEAD", "/page.css", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = api_.handle(request(c.method, c.path, c.authorization));
    EXPECT_EQ(reply.status, c.status);
  }
  // Only the two authorized jobs reached the browser.
  EXPECT_EQ(runner_.jobs().size(), 2u);
}

// Behind Home Assistant's ingress the user has logged in to Home Assistant:
// the token the API listener demands is not asked for there, not even for
// a press, and the login makes no session.
TEST_F(ApiTokenTest, TheIngressDoorNeedsNoTokenWhileTheApiDoorStillDoes) {
  struct Case {
    const char* method;
    const char* path;
    int api;
    int ingress;
  };
  // The unknown path is the telling row: behind the ingress door the request gets past the token
  // check, so what comes back is the 404 that the API door hides behind its 401.
  const Case cases[] = {
      {"GET", "/status", 401, 200}, {"POST", "/start", 401, 200}, {"GET", "/metrics", 401, 200},
      {"GET", "/nope", 401, 404},   {"GET", "/", 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(api_.handle(request(c.method, c.path), Door::kApi).status, c.api);
    EXPECT_EQ(api_.handle(request(c.method, c.path), Door::kIngress).status, c.ingress);
  }
  EXPECT_EQ(runner_.jobs().size(), 2u) << "the read and the press behind the ingress door";

  HttpRequest login = request("POST", "/login");
  // The wrong token shows that the ingress login does not weigh the body at all; the same request
  // at the API door, at the end of the test, is refused.
  login.body = "token=wrong";
  HttpReply reply = api_.handle(login, Door::kIngress);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(header(reply, "Set-Cookie"), "");
  EXPECT_EQ(api_.handle(login, Door::kApi).status, 401);
}

// Home Assistant's proxy passes the browser's own Host and Origin on, and
// says what the browser used in X-Forwarded-Proto and -Host.
TEST_F(ApiTest, TheIngressDoorTakesTheForwardedOriginOrTheHostOnEitherScheme) {
  struct Case {
    const char* name;
    const char* host;
    std::optional<std::string> origin;
    const char* forwarded_proto;
    const char* forwarded_host;
    int status;
  };
  // A row passes when the Origin is the forwarded scheme and host, or the Host on http or https;
  // when the Host names no port, that name may come with any port number. So "ha.example.com"
  // admits port 8443, while "ha.example.com:443" does not. In the row without a scheme, joining
  // the empty scheme, "://" and the host gives exactly the Origin sent, and it must be refused all
  // the same. The prefix and suffix rows demand that the name is compared whole.
  const Case cases[] = {
      {"no Origin", "ha.example:8123", std::nullopt, "https", "ha.example:8123", 200},
      {"any Host", "evil.example", std::nullopt, "", "", 200},
      {"the forwarded origin", "127.0.0.1:8099", "https://ha.example:8123", "https",
       "ha.example:8123", 200},
      {"the forwarded origin, any case", "127.0.0.1:8099", "HTTPS://HA.example:8123", "https",
       "ha.EXAMPLE:8123", 200},
      {"the Host on http", "ha.local:8123", "http://ha.local:8123", "", "", 200},
      {"the Host on https", "ha.local", "https://ha.local", "", "", 200},
      {"a foreign page", "ha.local:8123", "https://evil.example", "https", "ha.local:8123", 403},
      {"the forwarded host on another scheme", "127.0.0.1:8099", "http://ha.example:8123", "https",
       "ha.example:8123", 403},
      {"another port of the forwarded host", "127.0.0.1:8099", "https://ha.example:8124", "https",
       "ha.example:8123", 403},
      {"a forwarded host without its scheme", "127.0.0.1:8099", "://ha.example", "", "ha.example",
       403},
      {"an opaque origin", "ha.local:8123", "null", "https", "ha.local:8123", 403},
      {"the Host as a prefix", "ha.local", "https://ha.local.evil.example", "", "", 403},
      // A TLS proxy on a port of its own passed the Host on without it.
      {"the Host's name on a proxy's port", "ha.example.com", "https://ha.example.com:8443", "",
       "", 200},
      {"the Host's name on a proxy's port, http", "ha.example.com", "http://ha.example.com:8080",
       "", "", 200},
      {"a foreign name on that port", "ha.example.com", "https://evil.example:8443", "", "", 403},
      {"a name that ends in the Host's", "ha.example.com", "https://evil-ha.example.com:8443", "",
       "", 403},
      {"a Host with a port of its own", "ha.example.com:443", "https://ha.example.com:8443", "",
       "", 403},
      {"a port with no number", "ha.example.com", "https://ha.example.com:", "", "", 403},
  };
  runner_.set_otherwise(std::string("Connected Eco"));
  int let_in = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request("POST", "/start");
    r.host = c.host;
    r.origin = c.origin;
    r.forwarded_proto = c.forwarded_proto;
    r.forwarded_host = c.forwarded_host;
    EXPECT_EQ(api_.handle(r, Door::kIngress).status, c.status);
    // Counted from the table, so that a new row needs no change to the job count checked after the
    // loop.
    if (c.status == 200) ++let_in;
  }
  EXPECT_EQ(runner_.jobs().size(), static_cast<std::size_t>(let_in)) << "a refusal presses nothing";

  // The same request at the API listener keeps its rules: the forwarded
  // headers count for nothing there, nor https, nor a foreign Host.
  const std::pair<const char*, int> api_cases[] = {{"https://ha.example:8123", 403},
                                                   {"https://127.0.0.1:8468", 403},
                                                   {"http://127.0.0.1:8468", 200}};
  for (const auto& [origin, status] : api_cases) {
    SCOPED_TRACE(origin);
    HttpRequest r = request("POST", "/start");
    r.origin = origin;
    r.forwarded_proto = "https";
    r.forwarded_host = "ha.example:8123";
    EXPECT_EQ(api_.handle(r, Door::kApi).status, status);
  }
  // No token is set in this fixture, so the Host check applies to this path and answers 421.
  HttpRequest foreign_host = request("GET", "/status");
  foreign_host.host = "ha.example:8123";
  EXPECT_EQ(api_.handle(foreign_host, Door::kApi).status, 421);
}

TEST_F(ApiTest, WithoutATokenLoginPassesAndSetsNothing) {
  HttpRequest login = request("POST", "/login");
  // With no token set there is nothing to compare with, so any text passes. The login still
  // answers 204, and a client can use the same steps with or without a token.
  login.body = "token=anything";
  HttpReply reply = api_.handle(login);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(header(reply, "Set-Cookie"), "");
}

class ApiLoginTest : public ApiTest {
 protected:
  // The blank and the plus are there to test the decoding of the form: in a form body + stands for
  // a blank and %2B for a plus, so "s3+cr%2Bt" is this token. In an Authorization header it is
  // sent as it is.
  ApiLoginTest() : ApiTest("s3 cr+t") {}

  HttpReply login(std::string body, std::string client = "192.0.2.7") {
    HttpRequest r = request("POST", "/login");
    r.body = std::move(body);
    r.client = std::move(client);
    return api_.handle(r);
  }
  HttpReply with_cookie(std::string method, std::string path, std::string cookie) {
    HttpRequest r = request(std::move(method), std::move(path));
    r.cookie = std::move(cookie);
    return api_.handle(r);
  }
  // The session id a Set-Cookie header hands out.
  static std::string session_of(const HttpReply& reply) {
    std::smatch m;
    // Has to be a named string: the match keeps iterators into it, and m[1] is read after the
    // search.
    const std::string set_cookie = header(reply, "Set-Cookie");
    // Checks the whole header and not just the id: 64 hex digits are 32 bytes, and 2592000 s are
    // 30 days. If any attribute differs, session_of() gives "" and the test that asked for a
    // session fails.
    static const std::regex kCookie(
        "ladewart_session=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
    return std::regex_match(set_cookie, m, kCookie) ? m[1].str() : "";
  }
};

TEST_F(ApiLoginTest, ASessionCookieCountsAsTheTokenUntilLogout) {
  HttpReply reply = login("token=s3+cr%2Bt");
  EXPECT_EQ(reply.status, 204);
  const std::string session = session_of(reply);
  ASSERT_FALSE(session.empty()) << header(reply, "Set-Cookie");
  // The second login does not replace the first: the older id is used for the requests below and
  // is still served.
  EXPECT_NE(session_of(login("token=s3+cr%2Bt")), session);  // each login its own

  // The session stands behind another site cookie here, so the header has to be split into its
  // cookies and searched by name.
  EXPECT_EQ(with_cookie("GET", "/status", "theme=dark; ladewart_session=" + session).status, 200);
  EXPECT_EQ(with_cookie("POST", "/start", "ladewart_session=" + session).status, 200);

  HttpReply out = with_cookie("POST", "/logout", "ladewart_session=" + session);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(header(out, "Set-Cookie"),
            "ladewart_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Sends the old id again as if the browser had kept it. Clearing the cookie with Max-Age=0 is
  // not enough; the service itself must have forgotten the session.
  EXPECT_EQ(with_cookie("GET", "/status", "ladewart_session=" + session).status, 401);
}

TEST_F(ApiLoginTest, CookiesThatAreNoSessionAreRefused) {
  // The second value has the form of a session id but was not handed out by a login, so the
  // look-up decides and not the form.
  const char* cookies[] = {
      "ladewart_session=s3 cr+t",  // the token itself never counts as a cookie
      "ladewart_session=0000000000000000000000000000000000000000000000000000000000000000",
      "ladewart_session=",
      "other=1",
  };
  for (const char* cookie : cookies) {
    SCOPED_TRACE(cookie);
    EXPECT_EQ(with_cookie("GET", "/status", cookie).status, 401);
  }
  EXPECT_TRUE(runner_.jobs().empty());
}

TEST_F(ApiLoginTest, AWrongTokenIsRefusedAtOnceAndCounted) {
  struct Case {
    const char* body;
    // The cases marked here are the two that the failure counter must show at the end of the test.
    bool counted;  // a token was sent, and it was wrong
  };
  // "s3+cr%2B" decodes to the token without its last letter. "s3 cr+t" looks right but its plus
  // decodes to a blank, giving "s3 cr t". The others bring no token to weigh: an empty one, no
  // field, a field of another name and a broken escape. They get the same 401 without being
  // counted.
  const Case cases[] = {{"token=s3+cr%2B", true}, {"token=s3 cr+t", true},
                        {"token=", false},        {"", false},
                        {"tok=s3+cr%2Bt", false}, {"token=%zz", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = login(c.body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(header(reply, "Set-Cookie"), "");
  }
  // The newline belongs to the text searched for, so that 20 or 21 would not pass as 2.
  EXPECT_NE(api_.handle(request("GET", "/metrics", "Bearer s3 cr+t"))
                .body.find("ladewartd_login_failures_total 2\n"),
            std::string::npos);
  // The Origin check stays in front of the login.
  HttpRequest foreign = request("POST", "/login");
  // The body holds the right token, so the 403 can come from the Origin alone. A foreign page thus
  // cannot log a browser in, nor use the login to try tokens.
  foreign.origin = "http://evil.example";
  foreign.body = "token=s3+cr%2Bt";
  EXPECT_EQ(api_.handle(foreign).status, 403);
}

// A token that is sent is weighed wherever it is sent, from one budget per
// client group (an IPv6 /64 here, two addresses of it): five verdicts, then
// none until the budget fills again. While it is spent the right token is
// refused as a wrong one is, so that its answer tells a guesser nothing; a
// token the group was told is wrong before, and a session, are answered as
// always.
TEST_F(ApiLoginTest, GuessesSpendOneBudgetOfTheGroupAndThenNothingIsWeighed) {
  // The login comes before the guesses and from outside the group used below. The session has to
  // exist already when the budget is spent, so that the last row can show it still served.
  HttpRequest made = request("POST", "/login");
  made.body = "token=s3+cr%2Bt";
  const std::string session = session_of(api_.handle(made));
  ASSERT_FALSE(session.empty());

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string authorization;
    std::string cookie;
    const char* body;
    int status;
  };
  // The order matters. guess1 to guess5 take the five verdicts, at the login, on reads, on a press
  // and on an unknown path, with "bearer" in lower case too; the right token and the Basic scheme
  // between them cost nothing. From guess6 on new tokens get 429, the right one included. guess2
  // and guess1 are remembered as wrong and get 401 again, guess1 even though it was first sent to
  // the login.
  const Case cases[] = {
      {"wrong login", "POST", "/login", "", "", "token=guess1", 401},
      {"wrong bearer", "GET", "/status", "Bearer guess2", "", "", 401},
      {"the right token is no guess", "GET", "/status", "Bearer s3 cr+t", "", "", 200},
      {"bearer on a press", "POST", "/start", "bearer guess3", "", "", 401},
      {"bearer on an unknown path", "GET", "/nope", "Bearer guess4", "", "", 401},
      {"another scheme is no guess", "GET", "/metrics", "Basic czMgY3IrdA==", "", "", 401},
      {"the last free verdict", "GET", "/state", "Bearer guess5", "", "", 401},
      {"spent: a guess is not weighed", "GET", "/status", "Bearer guess6", "", "", 429},
      {"spent: nor the right token", "GET", "/status", "Bearer s3 cr+t", "", "", 429},
      {"spent: nor at the login", "POST", "/login", "", "", "token=s3+cr%2Bt", 429},
      {"a guess told before", "GET", "/status", "Bearer guess2", "", "", 401},
      {"also when it was a login", "GET", "/status", "Bearer guess1", "", "", 401},
      {"a session is served", "GET", "/status", "", "ladewart_session=" + session, "", 200},
  };
  runner_.set_otherwise(std::string("Connected Eco"));
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request(c.method, c.path, c.authorization);
    r.cookie = c.cookie;
    r.body = c.body;
    // The address changes with each request while the group stays the same. A budget kept by
    // address would still have verdicts left where the table expects 429.
    r.client = i++ % 2 == 0 ? "2001:db8:1:2::5" : "2001:db8:1:2::6";
    r.client_group = "2001:db8:1:2::/64";
    HttpReply reply = api_.handle(r);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 429) {
      // The hour that settings() gives for one verdict to come back, in seconds.
      EXPECT_EQ(header(reply, "Retry-After"), "3600");
    }
  }
  // Each group has a budget of its own.
  HttpRequest other = request("GET", "/status", "Bearer s3 cr+t");
  other.client = "2001:db8:1:3::5";
  other.client_group = "2001:db8:1:3::/64";
  EXPECT_EQ(api_.handle(other).status, 200);
  // The five wrong verdicts were counted, the repeats and refusals not.
  other.path = "/metrics";
  // guess1 to guess5. This request comes from the second group, since the first would get 429 for
  // the right token.
  EXPECT_NE(api_.handle(other).body.find("ladewartd_login_failures_total 5\n"),
            std::string::npos);
}

// A client that goes on sending what it was told is wrong (a poller with an
// old token) is answered at once and spends nothing: the right token from
// the same address is served beside it, however often the old one comes.
TEST_F(ApiLoginTest, AnOldTokenRepeatedSpendsNothingAndTheRightOneIsServedBesideIt) {
  runner_.set_otherwise(std::string("Status Connected Mode Eco"));
  // Twenty rounds are well over the five verdicts of a budget: if each repeat cost one, the right
  // token would be answered with 429 after a few rounds.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    HttpRequest stale = request("GET", "/state", "Bearer old-token");
    stale.client = "172.30.32.1";
    EXPECT_EQ(api_.handle(stale).status, 401);
    HttpRequest right = request("GET", "/state", "Bearer s3 cr+t");
    right.client = "172.30.32.1";
    EXPECT_EQ(api_.handle(right).status, 200);
  }
  // The first sending was weighed and counted, and the 19 repeats were answered from memory.
  EXPECT_NE(api_.handle(request("GET", "/metrics", "Bearer s3 cr+t"))
                .body.find("ladewartd_login_failures_total 1\n"),
            std::string::npos);
}

// A session the service no longer knows (it restarted, or the session
// expired) is refused with a cookie that clears it, and costs no budget:
// nobody guesses 32 random bytes.
TEST_F(ApiLoginTest, AnUnknownSessionIsClearedAndSpendsNoBudget) {
  Api::Settings s = settings("s3 cr+t");
  s.sessions.lifetime = 0s;  // a session has expired as soon as it is made
  // Shares the queue, the kept state and the metrics with the fixture's api_, but has sessions and
  // a budget of its own. Its logins and refusals are therefore read from metrics_ below.
  Api api(queue_, kept_, metrics_, s);
  HttpRequest made = request("POST", "/login");
  made.body = "token=s3+cr%2Bt";
  const std::string set_cookie = header(api.handle(made), "Set-Cookie");
  ASSERT_TRUE(set_cookie.starts_with("ladewart_session=")) << set_cookie;
  // "ladewart_session=" has 17 characters, so the id runs from there to the first semicolon. The
  // ASSERT above makes sure that the text begins this way.
  const std::string expired = set_cookie.substr(17, set_cookie.find(';') - 17);
  const std::string cookies[] = {"ladewart_session=" + std::string(64, '0'),
                                 "theme=dark; ladewart_session=" + expired};
  // Ten rounds of two cookies are 20 refusals, four times the budget, and still each one has to be
  // a 401 that clears the cookie and not a 429.
  for (int round = 0; round < 10; ++round) {
    for (const std::string& cookie : cookies) {
      SCOPED_TRACE(cookie);
      HttpRequest r = request("GET", "/events");
      r.cookie = cookie;
      HttpReply reply = api.handle(r);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(header(reply, "Set-Cookie"),
                "ladewart_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    }
  }
  // The budget is whole: five guesses are weighed.
  for (int i = 0; i < 5; ++i) {
    // Five different tokens, so each needs a verdict of its own. Had the cookies spent any, the
    // last of these would be 429.
    EXPECT_EQ(api.handle(request("GET", "/status", "Bearer guess" + std::to_string(i))).status,
              401);
  }
  // Each unknown session counted once; nothing sent is nothing counted.
  HttpRequest nothing = request("GET", "/status");
  nothing.cookie = "theme=dark";
  HttpReply none = api.handle(nothing);
  EXPECT_EQ(none.status, 401);
  // A request without a session cookie gets no clearing one either: there is nothing to remove
  // from the client.
  EXPECT_EQ(header(none, "Set-Cookie"), "");
  // Repeats a guess already judged, which must not raise the count checked next.
  api.handle(request("GET", "/status", "Bearer guess0"));
  // Seven are the two unknown sessions, counted once each despite ten rounds, and the five
  // guesses. The text is taken from metrics_ itself because the budget is spent by now and a
  // /metrics request would get 429 even with the right token.
  EXPECT_NE(metrics_.render({}).find("ladewartd_login_failures_total 7\n"), std::string::npos);
  EXPECT_TRUE(runner_.jobs().empty());
}

// With a token set, the token is the door where it is needed: a client
// that brings it is served by whatever name it reached the service by (a
// LAN address, another container's name), and one without it gets a 401.
// The name still counts where there is no token to check: the login, the
// page, and a session cookie, which a page that a rebound name brought
// here could hold.
TEST_F(ApiLoginTest, WithATokenAnyNameServesWhoBringsItAndNoneServesACookie) {
  HttpRequest made = request("POST", "/login");
  made.body = "token=s3+cr%2Bt";
  const std::string session = session_of(api_.handle(made));
  ASSERT_FALSE(session.empty());
  struct Case {
    const char* name;
    const char* host;
    const char* method;
    const char* path;
    std::string authorization;
    std::string cookie;
    int status;
  };
  // The same live session is refused by a foreign name and served by the loopback one. The last
  // three rows are paths that need no token: there the Host is what guards the door, so a foreign
  // name gets 421 and not 401.
  const Case cases[] = {
      {"a LAN address with the token", "192.168.1.10:8468", "GET", "/state", "Bearer s3 cr+t", "",
       200},
      {"an add-on's name with the token", "local-ladewart:8468", "GET", "/state",
       "Bearer s3 cr+t", "", 200},
      {"a press by a LAN address", "192.168.1.10:8468", "POST", "/start", "Bearer s3 cr+t", "",
       200},
      {"a LAN address without it", "192.168.1.10:8468", "GET", "/state", "", "", 401},
      {"an add-on's name without it", "local-ladewart:8468", "GET", "/state", "", "", 401},
      {"a session by a rebound name", "rebind.example:8468", "GET", "/state", "",
       "ladewart_session=" + session, 401},
      {"a session by our name", "127.0.0.1:8468", "GET", "/state", "",
       "ladewart_session=" + session, 200},
      {"the login by another name", "192.168.1.10:8468", "POST", "/login", "", "", 421},
      {"the page by another name", "192.168.1.10:8468", "GET", "/", "", "", 421},
      {"health by another name", "192.168.1.10:8468", "GET", "/healthz", "", "", 421},
  };
  runner_.set_otherwise(std::string("Status Connected Mode Eco"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request(c.method, c.path, c.authorization);
    r.host = c.host;
    r.cookie = c.cookie;
    // Sent with each row but meant for the login: since the token in it is right, the 421 there
    // can come from the Host alone.
    r.body = "token=s3+cr%2Bt";
    EXPECT_EQ(api_.handle(r).status, c.status);
  }
}

}  // namespace
}  // namespace ladewartd

namespace ladewartd {
namespace {

// The page's own paths: its files with their types and headers, from
// memory, with no job; behind the same door as the rest.
class ApiPageTest : public ApiTest {
 protected:
  // Expects the API door's headers, which forbid any frame; replies of the ingress door have
  // another policy and must not be passed here. Browsers that know frame-ancestors go by it, and
  // X-Frame-Options says the same to older ones.
  static void expect_page_headers(const HttpReply& reply) {
    EXPECT_EQ(header(reply, "Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(reply, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(reply, "X-Frame-Options"), "DENY");
  }
};

TEST_F(ApiPageTest, ServesItsFilesWithTheirTypesAndHeaders) {
  struct Case {
    const char* method;
    const char* path;
    const char* content_type;
    const char* starts_with;
  };
  // The first words of each body show that the path serves its own file and not another with the
  // right type. HEAD gives the body here too: the Api answers it as GET.
  const Case cases[] = {
      {"GET", "/", "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/words.js", "text/javascript; charset=utf-8", "// The words a read of the box"},
      {"GET", "/page.js", "text/javascript; charset=utf-8", "// The service's own page"},
      {"GET", "/page.css", "text/css; charset=utf-8", "/* The service's own page"},
      {"HEAD", "/", "text/html; charset=utf-8", "<!doctype html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpReply reply = api_.handle(request(c.method, c.path));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, c.content_type);
    EXPECT_TRUE(reply.body.starts_with(c.starts_with)) << reply.body.substr(0, 40);
    // no-cache lets the browser keep the file but makes it ask before each use, so a page from an
    // older service is not used unasked.
    EXPECT_EQ(header(reply, "Cache-Control"), "no-cache");
    expect_page_headers(reply);
  }
  EXPECT_TRUE(runner_.jobs().empty());
}

// Home Assistant shows the page in a frame of its own origin, which the
// ingress door allows and the API door does not, refusals included.
TEST_F(ApiPageTest, OnlyTheIngressDoorLetsItsOwnOriginFrameThePage) {
  struct Case {
    const char* name;
    Door door;
    std::optional<std::string> origin;
    int status;
    std::string_view policy;
    const char* frame_options;
  };
  // At the ingress door the refused origin is foreign to both the Host and the forwarded host,
  // which is not set here. The refusals must carry the same frame rule as the page, so each door
  // has one row of each kind.
  const Case cases[] = {
      {"api", Door::kApi, std::nullopt, 200, kPagePolicy, "DENY"},
      {"api, refused", Door::kApi, "http://evil.example", 403, kPagePolicy, "DENY"},
      {"ingress", Door::kIngress, std::nullopt, 200, kFramedPagePolicy, "SAMEORIGIN"},
      {"ingress, refused", Door::kIngress, "http://evil.example", 403, kFramedPagePolicy,
       "SAMEORIGIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/", "/page.js", "/page.css"}) {
      SCOPED_TRACE(path);
      HttpRequest r = request("GET", path);
      r.origin = c.origin;
      HttpReply reply = api_.handle(r, c.door);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(header(reply, "Content-Security-Policy"), c.policy);
      EXPECT_EQ(header(reply, "X-Frame-Options"), c.frame_options);
    }
  }
  EXPECT_NE(kFramedPagePolicy.find("frame-ancestors 'self'"), std::string_view::npos);
  std::string unframed(kFramedPagePolicy);
  const std::string_view frames = "frame-ancestors 'self'";
  // Turns the framed policy into the strict one by changing its frame rule. Comparing the rest
  // whole catches a change made to one of the two constants and forgotten in the other. The search
  // has to find the text, as replace() throws for a position past the end.
  unframed.replace(unframed.find(frames), frames.size(), "frame-ancestors 'none'");
  EXPECT_EQ(unframed, kPagePolicy) << "the two policies differ in the frames alone";
}

TEST_F(ApiPageTest, RefusalsOfThePagesPathsCarryItsHeadersToo) {
  struct Case {
    const char* name;
    const char* method;
    const char* host;
    std::optional<std::string> origin;
    int status;
  };
  // One row for each way the page's paths can be refused without a token: by Host, by Origin and
  // by method. The accepted request stands among them to show that the headers are the same on
  // either outcome.
  const Case cases[] = {
      {"rebound name", "GET", "evil.example:8468", std::nullopt, 421},
      {"cross-site page", "GET", "127.0.0.1:8468", "http://evil.example", 403},
      {"own origin", "GET", "127.0.0.1:8468", "http://127.0.0.1:8468", 200},
      {"a post", "POST", "127.0.0.1:8468", std::nullopt, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request(c.method, "/");
    r.host = c.host;
    r.origin = c.origin;
    HttpReply reply = api_.handle(r);
    EXPECT_EQ(reply.status, c.status);
    expect_page_headers(reply);
  }
  // Without a job behind them the page's files allow HEAD, and the 405 has to say so for the
  // script as well.
  EXPECT_EQ(header(api_.handle(request("POST", "/page.js")), "Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace ladewartd
