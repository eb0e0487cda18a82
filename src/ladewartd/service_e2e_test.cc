// The service end to end, in process: the HTTP API over loopback, the real
// Chromium and the bundled wallbox simulator.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ladewartd/ops/process_memory.h"
#include "ladewartd/service.h"
#include "tests/support/eventually.h"
#include "tests/support/leftovers.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/raw_http.h"
#include "wallbox/commands.h"
#include "wallbox_sim/simulator.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::seconds s) {
  return std::chrono::steady_clock::now() + s;
}

class ServiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The browser's profile goes to TMPDIR; set before any browser starts.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }

  void TearDown() override {
    stop_service();
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(tmp_.entries().empty())
        << "left in TMPDIR: " << ::testing::PrintToString(tmp_.entries());
    EXPECT_TRUE(support::pids_mentioning(tmp_.path()).empty()) << "browser processes left";
  }

  void start_service(wallbox_sim::Options sim_options = {},
                     std::function<void(ServiceSettings&)> adjust = nullptr) {
    sim_ = std::make_unique<wallbox_sim::Simulator>(sim_options);
    ASSERT_TRUE(sim_->start().has_value());
    ServiceSettings settings;
    settings.box_url = sim_->url();
    settings.listen = {"127.0.0.1", 0};
    settings.jobs = wallbox::browser_jobs(kPageTextUnits);
    if (adjust) adjust(settings);
    service_ = std::make_unique<Service>(settings, core::Scope::background());
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    serving_ = std::thread([this] {
      core::Status served = service_->serve();
      EXPECT_TRUE(served.has_value()) << served.error().text();
    });
  }

  void stop_service() {
    if (!service_) return;
    service_->stop();
    serving_.join();
    service_.reset();
    if (sim_) sim_->stop();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string age;  // the Age header; empty when absent
  };
  Answer get(const std::string& path, const httplib::Headers& headers = {}) const {
    auto res = client().Get(path.c_str(), headers);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Age")};
  }
  Answer post(const std::string& path) const {
    auto res = client().Post(path.c_str());
    if (!res) return {};
    return {res->status, res->body, ""};
  }
  // A GET from another loopback address: the service holds at most eight
  // connections per client address, so a test with more clients at once
  // spreads them.
  Answer get_from(const char* address, const std::string& path) const {
    support::RawConnection c(address, port_);
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = c.read_all(60s);
    std::size_t body = answer.find("\r\n\r\n");
    return Answer{support::status_of(answer),
                  body == std::string::npos ? "" : answer.substr(body + 4), ""};
  }

  // A value of the service's metrics, or -1.
  double metric(const std::string& name) const {
    std::string text = get("/metrics").body;
    std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + name.size() + 2));
  }

  // Sends `request` as it is on a connection of its own; everything the
  // service answered until it closed the connection.
  std::string raw_exchange(const std::string& request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  void kill_browser() {
    for (pid_t pid : support::pids_mentioning(tmp_.path())) ::kill(pid, SIGKILL);
  }

  support::TempDir tmp_{"ladewartd-e2e"};
  std::unique_ptr<wallbox_sim::Simulator> sim_;
  std::unique_ptr<Service> service_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(ServiceE2eTest, EveryEndpointWithOneWarmBrowser) {
  start_service();
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(sim_->loads(), 0);  // health touches neither box nor browser
  EXPECT_EQ(metric("ladewartd_browser_starts_total"), 0);

  Answer status = get("/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "Connected");
  Answer mode = get("/modus");
  EXPECT_EQ(mode.status, 200);
  EXPECT_EQ(mode.body, "Eco");

  Answer start = post("/start");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.body, "Kommando wurde gesendet");
  EXPECT_TRUE(sim_->wait_for_presses("Start Charging", 1, in(10s)));

  for (const auto& [path, label] : std::vector<std::pair<std::string, std::string>>{
           {"/stop", "Stop Charging"}, {"/eco", "Set Eco"}, {"/full", "Set Full"},
           {"/solar", "Set Solar"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post(path).status, 200);
    EXPECT_TRUE(sim_->wait_for_presses(label, 1, in(10s)));
  }

  Answer state = get("/state");
  ASSERT_EQ(state.status, 200) << state.body;
  nlohmann::json body = nlohmann::json::parse(state.body);
  EXPECT_EQ(body["status"], "Finishing");
  EXPECT_EQ(body["modus"], "Solar");

  // A POST without Content-Length (as `curl -X POST` sends it) has no body
  // and is answered at once.
  std::string no_length =
      raw_exchange("POST /eco HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(no_length.substr(0, no_length.find('\r')), "HTTP/1.1 200 OK") << no_length;
  EXPECT_TRUE(sim_->wait_for_presses("Set Eco", 2, in(10s)));

  EXPECT_EQ(get("/nothing").status, 404);
  EXPECT_EQ(post("/status").status, 405);
  EXPECT_EQ(get("/start").status, 405);

  // A body over the limit is refused before any handler runs.
  auto big = client().Post("/start", std::string(HttpLimits{}.max_body_bytes + 1, 'x'),
                           "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // A small one (Node-RED sends its payload) is taken and ignored.
  auto small = client().Post("/solar", std::string("1700000000000"), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_TRUE(sim_->wait_for_presses("Set Solar", 2, in(10s)));
  // HEAD from the same routes, without a job.
  auto head = client().Head("/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(client().Head("/status")->status, 405);

  // Every job ran in the one browser.
  EXPECT_EQ(metric("ladewartd_browser_starts_total"), 1);
  EXPECT_GT(metric("ladewartd_browser_resident_bytes"), 0);
  // Shared pages split between the processes: less than their resident sum.
  EXPECT_GT(metric("ladewartd_browser_proportional_bytes"), 0);
  EXPECT_LT(metric("ladewartd_browser_proportional_bytes"),
            metric("ladewartd_browser_resident_bytes"));
  EXPECT_GT(metric("ladewartd_service_resident_bytes"), 0);
  for (const auto& [label, count] : sim_->all_presses()) {
    EXPECT_EQ(count, label == "Set Eco" || label == "Set Solar" ? 2 : 1) << label;
  }
}

// A press waits until the one before it has left the browser (about a
// second). A press whose bound ends in that wait must be dropped as expired
// before anything asks whether its caller is still there: MQTT reports it as
// expired only when it never started, and one that started with no time left
// would fail as if its browser could not start.
TEST_F(ServiceE2eTest, APressWhoseBoundEndsWhileTheLastPressSettlesIsNotStarted) {
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start().has_value());
  Metrics metrics;
  WarmBrowser browser(sim.url(), wallbox::browser_jobs(kPageTextUnits),
                      core::Scope::background(), metrics, {}, 20s);
  JobQueue queue(browser, 60s);
  const std::string start(wallbox::find_command("start")->xpath);
  const std::string stop(wallbox::find_command("stop")->xpath);

  core::Status first = queue.press(start, in(30s));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  bool asked = false;
  const core::Status second = queue.press(
      stop, std::chrono::steady_clock::now() + 300ms, [&asked] { return asked = true; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), core::ErrorKind::kDeadlineExceeded) << second.error().text();
  EXPECT_FALSE(asked) << "started: " << second.error().text();
  EXPECT_EQ(sim.presses("Stop Charging"), 0);
  queue.stop();
}

TEST_F(ServiceE2eTest, SixteenConcurrentReadsCostAtMostTwoPageLoads) {
  start_service();
  ASSERT_EQ(get("/healthz").status, 200);
  // Eight clients from each of two addresses: as many as one address may
  // hold at once.
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [this] { return get("/status"); }));
    answers.push_back(
        std::async(std::launch::async, [this] { return get_from("127.0.0.2", "/status"); }));
  }
  for (auto& a : answers) {
    Answer got = a.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "Connected");
  }
  EXPECT_LE(sim_->loads(), 2);
}

TEST_F(ServiceE2eTest, APressAmongConcurrentReadsIsCountedExactlyOnce) {
  start_service();
  std::vector<std::future<Answer>> reads;
  for (int i = 0; i < 6; ++i) {
    reads.push_back(std::async(std::launch::async, [this] { return get("/status"); }));
  }
  Answer press = post("/start");
  // Six more from another address: seven at once from one address is as
  // many as it may hold.
  for (int i = 0; i < 6; ++i) {
    reads.push_back(
        std::async(std::launch::async, [this] { return get_from("127.0.0.2", "/status"); }));
  }
  for (auto& r : reads) EXPECT_EQ(r.get().status, 200);
  EXPECT_EQ(press.status, 200);
  ASSERT_TRUE(sim_->wait_for_presses("Start Charging", 1, in(10s)));
  EXPECT_EQ(get("/status").body, "Charging");
  EXPECT_EQ(sim_->presses("Start Charging"), 1);
}

TEST_F(ServiceE2eTest, ABrowserKilledBetweenRequestsIsReplaced) {
  start_service();
  ASSERT_EQ(get("/status").status, 200);
  ASSERT_FALSE(support::pids_mentioning(tmp_.path()).empty());
  kill_browser();
  Answer after = get("/status");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "Connected");
  EXPECT_EQ(metric("ladewartd_browser_starts_total"), 2);
}

TEST_F(ServiceE2eTest, ABrowserKilledDuringARequestFailsThatOneOnly) {
  wallbox_sim::Options slow;
  slow.buttons_delay = 3s;  // the click waits for the button: time to kill
  start_service(slow);
  ASSERT_EQ(get("/status").status, 200);  // warm
  const int loads = sim_->loads();
  auto press = std::async(std::launch::async, [this] { return post("/start"); });
  ASSERT_TRUE(sim_->wait_for_loads(loads + 1, in(30s)));
  kill_browser();
  Answer failed = press.get();
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(sim_->presses("Start Charging"), 0);
  Answer next = get("/status");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "Connected");
}

TEST_F(ServiceE2eTest, TheTimeBoundAnswers504AndTheNextRequestWorks) {
  wallbox_sim::Options slow;
  slow.buttons_delay = 120s;
  // Long enough for a cold start on a busy machine.
  start_service(slow, [](ServiceSettings& s) { s.job_timeout = 25s; });
  Answer timed_out = post("/start");
  EXPECT_EQ(timed_out.status, 504) << timed_out.body;
  EXPECT_EQ(timed_out.body.rfind("job timed out after 25s while waiting for the button ", 0), 0u)
      << timed_out.body;
  EXPECT_EQ(get("/status").status, 200);
}

TEST_F(ServiceE2eTest, AReadOfAPageWithoutWordsAnswers503AfterFourLoads) {
  wallbox_sim::Options blank;
  blank.no_status = true;
  start_service(blank);
  Answer got = get("/status");
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "Fehler: Status konnte nicht ermittelt werden");
  EXPECT_EQ(sim_->loads(), 4);
}

TEST_F(ServiceE2eTest, TheIdleTimeClosesTheBrowserAndTheNextRequestStartsOne) {
  start_service({}, [](ServiceSettings& s) { s.idle_close = 300ms; });
  ASSERT_EQ(get("/status").status, 200);
  ASSERT_TRUE(support::eventually([this] {
    return support::pids_mentioning(tmp_.path()).empty() && tmp_.entries().empty();
  })) << "the browser was not closed";
  EXPECT_EQ(metric("ladewartd_browser_resident_bytes"), 0);
  EXPECT_EQ(metric("ladewartd_browser_proportional_bytes"), 0);
  EXPECT_EQ(get("/modus").body, "Eco");
  EXPECT_EQ(metric("ladewartd_browser_starts_total"), 2);
}

TEST_F(ServiceE2eTest, TheBrowserIsRestartedAfterItsJobLimit) {
  start_service({}, [](ServiceSettings& s) { s.browser_limits.max_jobs = 2; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/status").body, "Connected");
  EXPECT_EQ(metric("ladewartd_browser_starts_total"), 2);
}

// Slow clients from some addresses fill their per-address limits and
// trickle a header line now and then, never finishing; a client from
// another address is still answered, and the trickling connections are
// closed once their request time is up, however busily they trickle.
TEST_F(ServiceE2eTest, TricklingClientsCannotSilenceIt) {
  start_service({}, [](ServiceSettings& s) { s.limits.request_time = 3s; });
  const HttpLimits limits;
  std::vector<support::RawConnection> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (unsigned i = 0; i < limits.max_per_address; ++i) {
      slow.emplace_back(from, port_);
      ASSERT_TRUE(slow.back().connected());
      ASSERT_TRUE(slow.back().send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
  }
  // One more from a full address is closed at once.
  support::RawConnection over("127.0.0.2", port_);
  EXPECT_TRUE(over.closed_within(10s));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/healthz").status, 200);
  std::cout << "healthz beside " << slow.size() << " trickling connections: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms\n";

  EXPECT_TRUE(support::eventually([&] {
    bool all_closed = true;
    for (auto& c : slow) {
      if (!c.send("X-Slow: 1\r\n")) continue;
      all_closed = all_closed && c.closed_within(100ms);
    }
    return all_closed;
  })) << "trickling connections stayed open";
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(sim_->loads(), 0);
}

// A page of another site in a local browser (a cross-site POST needs no
// preflight when it is text/plain) and a name made to resolve to loopback
// reach the service; neither presses.
TEST_F(ServiceE2eTest, CrossOriginAndForeignHostsDoNotPress) {
  start_service();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"cross-site form",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
           "Content-Length: 2\r\nConnection: close\r\n\r\nhi",
       403},
      {"rebound name",
       "POST /start HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
           "\r\nConnection: close\r\n\r\n",
       421},
      {"rebound name reading",
       "GET /state HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawConnection connection("127.0.0.1", port_);
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_EQ(support::status_of(connection.read_all()), c.status) << connection.answer();
  }
  EXPECT_EQ(sim_->loads(), 0);
  for (const auto& [label, count] : sim_->all_presses()) EXPECT_EQ(count, 0) << label;
}

// A press whose client gave up while it waited behind another job is not
// made when its turn comes, and is counted as abandoned.
TEST_F(ServiceE2eTest, APressWhoseClientLeftWhileQueuedIsNotMade) {
  wallbox_sim::Options slow;
  slow.buttons_delay = 3s;  // the first press holds the queue meanwhile
  start_service(slow);
  auto first = std::async(std::launch::async, [this] { return post("/start"); });
  ASSERT_TRUE(sim_->wait_for_loads(1, in(60s)));
  {
    support::RawConnection impatient("127.0.0.1", port_);
    ASSERT_TRUE(impatient.send("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(support::eventually([this] { return service_->jobs_waiting() == 2; }));
  }  // gone
  EXPECT_EQ(first.get().status, 200);
  ASSERT_TRUE(sim_->wait_for_presses("Start Charging", 1, in(10s)));
  EXPECT_TRUE(support::eventually([this] { return metric("ladewartd_presses_abandoned_total") == 1; }));
  EXPECT_EQ(sim_->presses("Stop Charging"), 0);
  EXPECT_EQ(sim_->loads(), 1);
}

// The time bound covers the browser's start: a browser that never names
// its endpoint is ended when the bound passes, and the caller gets 504 then,
// not when the start's own 20 s limit would have ended the wait.
TEST_F(ServiceE2eTest, ABrowserThatNeverStartsIsCutShortByTheBound) {
  support::TempDir bin("ladewartd-bin");
  const std::string fake = bin.path() + "/headless_shell";
  // The shell stays (its command line names it) and never prints a line.
  std::ofstream(fake) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  ::chmod(fake.c_str(), 0700);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  // A browser named in LADEWART_BROWSER (CI's run on chromium) would be
  // taken instead of the first name on the search list.
  const char* named = ::getenv("LADEWART_BROWSER");
  const std::optional<std::string> browser =
      named != nullptr ? std::optional<std::string>(named) : std::nullopt;
  ::unsetenv("LADEWART_BROWSER");
  start_service({}, [](ServiceSettings& s) { s.job_timeout = 3s; });
  const auto asked = std::chrono::steady_clock::now();
  Answer got = get("/status");
  const auto took = std::chrono::steady_clock::now() - asked;
  ::setenv("PATH", path.c_str(), 1);
  if (browser) ::setenv("LADEWART_BROWSER", browser->c_str(), 1);
  EXPECT_EQ(got.status, 504);
  EXPECT_EQ(got.body, "job timed out after 3s while starting the browser and opening its page");
  std::cout << "answer with a bound of 3 s and a browser that never starts: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // The half-started browser went with the bound, not later with its own
  // start limit or the next job.
  EXPECT_TRUE(support::eventually([&] { return support::pids_mentioning(fake).empty(); }, 5s))
      << "the fake browser still runs";
}

TEST_F(ServiceE2eTest, WithATokenOnlyHealthzIsOpen) {
  start_service({}, [](ServiceSettings& s) { s.token = "geheim"; });
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(get("/status").status, 401);
  EXPECT_EQ(get("/status", {{"Authorization", "Bearer falsch"}}).status, 401);
  EXPECT_EQ(get("/status", {{"Authorization", "Bearer geheim"}}).body, "Connected");
  EXPECT_EQ(sim_->loads(), 1);
}

TEST_F(ServiceE2eTest, MaxAgeAnswersFromTheKeptStateWithoutAPageLoad) {
  start_service();
  Answer state = get("/state");
  ASSERT_EQ(state.status, 200) << state.body;
  ASSERT_EQ(sim_->loads(), 1);

  for (const char* path : {"/status?max_age=60", "/modus?max_age=60", "/state?max_age=60"}) {
    SCOPED_TRACE(path);
    Answer kept = get(path);
    EXPECT_EQ(kept.status, 200);
    EXPECT_FALSE(kept.age.empty()) << "a kept answer says how old it is";
  }
  EXPECT_EQ(get("/modus?max_age=60").body, "Eco");
  EXPECT_EQ(sim_->loads(), 1) << "no page load for a kept answer";

  // A press makes the kept state unfit: the next read loads the page and
  // sees what the press did.
  ASSERT_EQ(post("/start").status, 200);
  Answer after = get("/status?max_age=60");
  EXPECT_EQ(after.body, "Charging");
  EXPECT_TRUE(after.age.empty());
  EXPECT_EQ(get("/status?max_age=abc").status, 400);
  EXPECT_GE(metric("ladewartd_state_age_seconds"), 0);
}

TEST_F(ServiceE2eTest, TheRefreshReadsOnItsOwnAndAfterEveryPress) {
  // Shorter than the options allow, to keep the test short.
  start_service({}, [](ServiceSettings& s) { s.refresh = 500ms; });
  // Nobody asks; the schedule reads anyway.
  ASSERT_TRUE(sim_->wait_for_loads(3, in(60s)));
  Answer kept = get("/status?max_age=60");
  EXPECT_EQ(kept.body, "Connected");
  EXPECT_FALSE(kept.age.empty());

  // The state changes on the box; it reaches the kept state within a refresh.
  sim_->set_status("Charging");
  EXPECT_TRUE(support::eventually([&] { return get("/status?max_age=60").body == "Charging"; },
                                  30s));
}

TEST_F(ServiceE2eTest, APressIsReadBackAtOnceWhenTheStateIsKept) {
  start_service({}, [](ServiceSettings& s) { s.refresh = 1h; });
  ASSERT_TRUE(sim_->wait_for_loads(1, in(60s)));  // the schedule's first read
  ASSERT_EQ(post("/start").status, 200);
  // The press's own load, then the read after it, with no client asking.
  ASSERT_TRUE(sim_->wait_for_loads(3, in(60s)));
  EXPECT_TRUE(support::eventually(
      [&] {
        Answer kept = get("/status?max_age=60");
        return kept.body == "Charging" && !kept.age.empty();
      },
      30s));
}

// A box of the test's own on loopback whose page the test sets: for pages
// no real box serves.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    server_.Get("/wallbox", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(page_, "text/html; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the server runs.
    support::eventually([this] { return server_.is_running(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  void set_page(std::string page) {
    std::lock_guard lock(mu_);
    page_ = std::move(page);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wallbox"; }

 private:
  std::mutex mu_;
  std::string page_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

constexpr const char* kPlainPage =
    "<!doctype html><html><body><p>Status: Connected</p><p>Mode Eco</p></body></html>";

// A page whose text throws, with a forged log line and a long tail in the
// message: the log and the client see it escaped and cut.
TEST_F(ServiceE2eTest, AnExceptionFromThePageIsShownEscapedAndCut) {
  PageServer box(
      "<!doctype html><html><body><p>Status: Connected</p><p>Mode Eco</p><script>"
      "Object.defineProperty(document.body, 'innerText', {get() { throw new Error("
      "'boom\\n2026/12/17 06:00:00 127.0.0.1 GET /status 200 1ms\\n' + 'y'.repeat(100000)); }});"
      "</script></body></html>");
  std::mutex mu;
  std::vector<std::string> lines;
  core::log::ScopedSink capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  start_service({}, [&](ServiceSettings& s) { s.box_url = box.url(); });
  Answer got = get("/status");
  EXPECT_EQ(got.status, 502);
  EXPECT_NE(got.body.find("boom\\n2026/12/17"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find('\n'), std::string::npos) << got.body;
  EXPECT_LT(got.body.size(), 1000u);
  stop_service();
  std::lock_guard lock(mu);
  bool logged = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find("/status 200 1ms"), line.find("/status 200 1ms\\n")) << line;
    EXPECT_LT(line.size(), 1000u);
    if (line.find("boom\\n") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged) << "no line tells of the failed read";
}

// A page with 40 MiB of text: the service takes only its start, which holds
// the words, and its memory stays where it was.
TEST_F(ServiceE2eTest, APageOfFortyMegabytesDoesNotGrowTheService) {
  PageServer box(kPlainPage);
  start_service({}, [&](ServiceSettings& s) {
    s.box_url = box.url();
    s.job_timeout = 120s;  // the browser lays the text out; a busy machine is slow at it
  });
  for (int i = 0; i < 2; ++i) ASSERT_EQ(get("/status").body, "Connected");
  const std::uint64_t before = resident_bytes_of_self();
  // The text is made on the page, so the load itself is small.
  box.set_page(
      "<!doctype html><html><body><p>Status: Connected</p><p>Mode Eco</p><pre id=big></pre>"
      "<script>document.getElementById('big').textContent = "
      "('x'.repeat(1023) + '\\n').repeat(40 * 1024);</script></body></html>");
  for (int i = 0; i < 3; ++i) {
    Answer got = get("/status");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "Connected");
  }
  const std::uint64_t after = resident_bytes_of_self();
  const double grown_mib = (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20);
  std::cout << "service resident memory around three reads of a 40 MiB page: " << before / 1024
            << " -> " << after / 1024 << " KiB\n";
  // The text alone is 40 MiB, its JSON on the pipe as much again.
  EXPECT_LT(grown_mib, 16.0);
}

// The service's credentials (systemd's directory of them) stay out of its
// browser's environment.
TEST_F(ServiceE2eTest, TheBrowserDoesNotSeeTheCredentials) {
  support::TempDir credentials("ladewartd-credentials");
  ::setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);
  start_service();
  Answer got = get("/status");
  ::unsetenv("CREDENTIALS_DIRECTORY");
  ASSERT_EQ(got.body, "Connected");
  const std::vector<pid_t> browser = support::pids_mentioning(tmp_.path());
  ASSERT_FALSE(browser.empty());
  // Chromium's helpers write their process titles over their environment's
  // memory, so only some show the environment they started with.
  int shown = 0;
  for (pid_t pid : browser) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environ.find("CREDENTIALS_DIRECTORY="), std::string::npos) << "pid " << pid;
    if (environ.find("TMPDIR=") != std::string::npos) ++shown;
  }
  EXPECT_GT(shown, 0) << "no browser process shows its environment";
}

// MQTT end to end: the real browser and simulator behind, Debian's broker
// in front.
class ServiceMqttE2eTest : public ServiceE2eTest {
 protected:
  void start_with_broker(support::MqttBroker& broker, std::chrono::nanoseconds refresh,
                         std::string password = "") {
    ASSERT_TRUE(broker.start());
    start_service({}, [&](ServiceSettings& s) {
      MqttSettings mqtt;
      mqtt.url = broker.url();
      mqtt.client_id = mqtt_client_id("127.0.0.1:8080");
      mqtt.prefix = "ladewart";
      mqtt.discovery_prefix = "homeassistant";
      if (!password.empty()) {
        mqtt.user = support::MqttBroker::kUser;
        mqtt.password = password;
      }
      s.mqtt = mqtt;
      s.refresh = refresh;
    });
  }
  std::string kPrefix = "ladewart/";
};

TEST_F(ServiceMqttE2eTest, CarriesTheStateAndPressesEachCommandOnce) {
  support::MqttBroker broker;
  start_with_broker(broker, 1s);
  support::MqttTestClient watcher(broker.port());
  ASSERT_TRUE(watcher.connect());
  ASSERT_TRUE(watcher.subscribe("ladewart/#"));
  ASSERT_TRUE(watcher.subscribe("homeassistant/#"));

  // What Home Assistant needs to show the device (that it is retained, the
  // bridge's own tests check).
  EXPECT_TRUE(watcher.wait_for(kPrefix + "availability", "online"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "status", "Connected"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "modus", "Eco"));
  EXPECT_TRUE(watcher.wait_until([](const std::vector<support::MqttMessage>& all) {
    return std::any_of(all.begin(), all.end(), [](const support::MqttMessage& m) {
      return m.topic == "homeassistant/select/ladewart-127_0_0_1_8080/modus/config";
    });
  }));

  support::MqttTestClient commander(broker.port());
  ASSERT_TRUE(commander.connect());
  ASSERT_TRUE(commander.publish(kPrefix + "command", "start"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "command/result", R"({"command":"start","ok":true})"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "status", "Charging")) << "the read after the press";
  ASSERT_TRUE(commander.publish(kPrefix + "modus/set", "Fast"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "command/result", R"({"command":"full","ok":true})"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "modus", "Fast"));

  // A retained command is never acted on (it would press again at every
  // reconnect); nonsense is dropped. The eco press after them shows they
  // have been handled.
  ASSERT_TRUE(commander.publish(kPrefix + "command", "stop", /*retain=*/true));
  ASSERT_TRUE(commander.publish(kPrefix + "command", "explode"));
  ASSERT_TRUE(commander.publish(kPrefix + "command", "eco"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "command/result", R"({"command":"eco","ok":true})"));
  // The result follows the click; the request the click makes reaches the
  // box a moment later.
  EXPECT_TRUE(sim_->wait_for_presses("Set Eco", 1, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(sim_->presses("Start Charging"), 1);
  EXPECT_EQ(sim_->presses("Set Full"), 1);
  EXPECT_EQ(sim_->presses("Set Eco"), 1);
  EXPECT_EQ(sim_->presses("Stop Charging"), 0);

  // A change made on the box itself reaches MQTT within a refresh.
  sim_->set_status("Finishing");
  EXPECT_TRUE(watcher.wait_for(kPrefix + "status", "Finishing"));

  EXPECT_EQ(metric("ladewartd_mqtt_connected"), 1);
  EXPECT_GE(metric("ladewartd_mqtt_messages_received_total"), 5);
  EXPECT_GT(metric("ladewartd_mqtt_messages_published_total"), 5);
  stop_service();
  EXPECT_TRUE(watcher.wait_for(kPrefix + "availability", "offline"));
}

TEST_F(ServiceMqttE2eTest, TheSwitchFollowsPressesFromAnyRouteAndTheBoxShowsWhetherItIsRead) {
  support::MqttBroker broker;
  start_with_broker(broker, 1s);
  support::MqttTestClient watcher(broker.port());
  ASSERT_TRUE(watcher.connect());
  ASSERT_TRUE(watcher.subscribe("ladewart/#"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "box", "online"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "charging_allowed", "OFF")) << "unknown after the start";

  // The switch's "on" is the start button's command; a stop over HTTP turns
  // it off again.
  support::MqttTestClient commander(broker.port());
  ASSERT_TRUE(commander.connect());
  ASSERT_TRUE(commander.publish(kPrefix + "command", "start"));
  EXPECT_TRUE(watcher.wait_for(kPrefix + "charging_allowed", "ON"));
  EXPECT_EQ(nlohmann::json::parse(get("/state").body)["charging_allowed"], true);
  EXPECT_EQ(metric("ladewartd_charging_allowed"), 1);
  watcher.clear();
  ASSERT_EQ(post("/stop").status, 200);
  EXPECT_TRUE(watcher.wait_for(kPrefix + "charging_allowed", "OFF"));
  EXPECT_EQ(metric("ladewartd_charging_allowed"), 0);

  // The page shows no status word: offline within a refresh, while the last
  // word stays retained; back with the next read that finds one.
  watcher.clear();
  sim_->set_status("Rebooting");
  EXPECT_TRUE(watcher.wait_for(kPrefix + "box", "offline"));
  sim_->set_status("Connected");
  EXPECT_TRUE(watcher.wait_for(kPrefix + "box", "online"));
}

TEST_F(ServiceMqttE2eTest, HttpServesWhileTheBrokerRefusesIt) {
  support::MqttBroker broker(support::MqttBroker::Kind::kPassword);
  core::log::ScopedSink quiet([](std::string_view) {});
  start_with_broker(broker, 1h, "wrong");
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(get("/status").body, "Connected");
  EXPECT_EQ(metric("ladewartd_mqtt_connected"), 0);
}

}  // namespace
}  // namespace ladewartd
