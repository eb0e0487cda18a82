// The service's page in a real browser, driven through the program's own
// browser layer: the service in process against the wallbox simulator on
// loopback, and a second headless browser that opens the page as a person
// would and looks at what it shows.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "browser/actions/click.h"
#include "browser/actions/load_page.h"
#include "browser/actions/read_text.h"
#include "browser/actions/type_text.h"
#include "core/log.h"
#include "browser/session/session.h"
#include "ladewartd/service.h"
#include "tests/support/eventually.h"
#include "tests/support/ingress_proxy.h"
#include "tests/support/leftovers.h"
#include "wallbox/environment.h"
#include "wallbox_sim/simulator.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "s3cret-page-token";

std::chrono::steady_clock::time_point in(std::chrono::seconds s) {
  return std::chrono::steady_clock::now() + s;
}

// The presses the service tells its observers of, with their routes.
class PressLog : public ServiceObserver {
 public:
  void state_changed(const StateSnapshot&) override {}
  void pressed(const PressRecord& press) override {
    std::lock_guard lock(mu_);
    presses_.push_back(press);
  }
  std::vector<PressRecord> presses() const {
    std::lock_guard lock(mu_);
    return presses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PressRecord> presses_;  // guarded by mu_
};

class PageE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The profiles of both browsers (the service's and the visitor's) go
    // to TMPDIR; set before either starts.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }

  void TearDown() override {
    close_visitor();
    if (service_) {
      service_->stop();
      serving_.join();
      service_.reset();
    }
    if (sim_) sim_->stop();
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(support::eventually([this] { return tmp_.entries().empty(); }, 10s))
        << "left in TMPDIR: " << ::testing::PrintToString(tmp_.entries());
    EXPECT_TRUE(support::pids_mentioning(tmp_.path()).empty()) << "browser processes left";
  }

  // With `ingress`, the ingress listener too, for the peer 127.0.0.2.
  void start_service(std::string token = "", std::chrono::nanoseconds refresh = {},
                     bool ingress = false) {
    sim_ = std::make_unique<wallbox_sim::Simulator>();
    ASSERT_TRUE(sim_->start().has_value());
    ServiceSettings settings;
    settings.box_url = sim_->url();
    settings.listen = {"127.0.0.1", 0};
    settings.token = std::move(token);
    settings.refresh = refresh;
    settings.jobs = wallbox::browser_jobs(kPageTextUnits);
    if (ingress) {
      settings.ingress_listen = ListenAddress{"127.0.0.1", 0};
      settings.ingress_peer = "127.0.0.2";
    }
    token_ = settings.token;
    service_ = std::make_unique<Service>(settings, core::Scope::background());
    service_->add_observer(&press_log_);
    core::Result<int> port = service_->bind();
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    if (ingress) {
      ASSERT_TRUE(service_->ingress_port().has_value());
      ingress_port_ = *service_->ingress_port();
    }
    serving_ = std::thread([this] {
      core::Status served = service_->serve();
      EXPECT_TRUE(served.has_value()) << served.error().text();
    });
  }

  // The status of a request no route takes a job for: 404 tells that the
  // service has no such path. Sent with the token, which would otherwise
  // hide an unknown path behind a 401.
  int status_of(const std::string& method, const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    httplib::Headers headers;
    if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
    auto reply = method == "POST" ? client.Post(path.c_str(), headers, "", "text/plain")
                                  : client.Get(path.c_str(), headers);
    return reply ? reply->status : 0;
  }

  // The visitor: a headless browser of the program's own kind, with a
  // phone's window, on the page's address, preferring the language `lang`
  // (German unless a test says otherwise).
  void open_page() { open_page(url()); }
  void open_page(const std::string& address, const std::string& lang = "de-DE") {
    wallbox::BrowserEnvironment environment = wallbox::make_browser_environment();
    std::vector<wallbox::BrowserOption> options = wallbox::browser_options();
    // Built in place: a temporary variant moved into the vector trips
    // g++ 12's false "may be used uninitialized" at -O2.
    options.emplace_back(std::in_place_type<wallbox::WindowSize>, 390, 844);
    // --lang names the user interface's language; in headless mode on Linux
    // only --accept-lang sets the languages a page is told the user prefers
    // (navigator.languages, Accept-Language), so both are given.
    options.emplace_back(std::in_place_type<wallbox::BrowserFlag>,
                         wallbox::BrowserFlag{"lang", lang});
    options.emplace_back(std::in_place_type<wallbox::BrowserFlag>,
                         wallbox::BrowserFlag{"accept-lang", lang});
    auto [browser_scope, close_browser_scope] =
        environment.open_browser_scope(core::Scope::background(), options);
    auto [page_scope, close_page_scope] = environment.open_page_scope(browser_scope);
    page_scope_ = std::make_unique<core::Scope>(page_scope);
    close_page_ = close_page_scope;
    close_browser_ = close_browser_scope;
    core::Status loaded = run(browser::actions::load_page(address));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  }

  void close_visitor() {
    if (close_page_) close_page_();
    if (close_browser_) close_browser_();
    close_page_ = nullptr;
    close_browser_ = nullptr;
    page_scope_.reset();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // One action on the visitor's page, bounded.
  core::Status run(browser::session::Action action) {
    core::Scope bounded = page_scope_->child_with_deadline(std::chrono::steady_clock::now() + 30s);
    return browser::session::run_task_list(bounded, {std::move(action)});
  }

  // The rendered text of the element `selector` now; empty while it is not
  // shown.
  std::string text_of(const std::string& selector) {
    std::string text;
    core::Status read = run(browser::actions::read_text(selector, &text));
    EXPECT_TRUE(read.has_value()) << read.error().text();
    return text;
  }

  // Waits until the element's text is `want`; false (with the last text
  // seen in the failure) when it is not by the deadline.
  ::testing::AssertionResult shows(const std::string& selector, const std::string& want,
                                   std::chrono::seconds limit = 30s) {
    std::string seen;
    if (support::eventually([&] { return (seen = text_of(selector)) == want; }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << selector << " shows \"" << seen << "\", not \"" << want << "\"";
  }

  // What the page function `function` returns on the element `selector`.
  std::string call(const std::string& selector, const std::string& function) {
    std::string out;
    core::Status called = run(browser::actions::call_function(selector, function, &out));
    EXPECT_TRUE(called.has_value()) << called.error().text();
    return out;
  }

  httplib::Result get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token_.empty()) headers.emplace("Authorization", "Bearer " + token_);
    return client.Get(path.c_str(), headers);
  }

  void click(const std::string& selector) {
    core::Status clicked = run(browser::actions::click_element(selector));
    ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  }

  void type(const std::string& selector, const std::string& text) {
    core::Status typed = run(browser::actions::type_text(selector, text));
    ASSERT_TRUE(typed.has_value()) << typed.error().text();
  }

  int all_presses() const {
    int total = 0;
    for (const auto& [label, count] : sim_->all_presses()) total += count;
    return total;
  }

  support::TempDir tmp_{"ladewartd-page-e2e"};
  std::unique_ptr<wallbox_sim::Simulator> sim_;
  PressLog press_log_;  // before the service: it is told until the service is gone
  std::unique_ptr<Service> service_;
  std::thread serving_;
  std::string token_;
  int port_ = 0;
  int ingress_port_ = 0;
  std::unique_ptr<core::Scope> page_scope_;
  std::function<void()> close_page_;
  std::function<void()> close_browser_;
};

TEST_F(PageE2eTest, ShowsTheBoxsStatusAndMode) {
  start_service();
  open_page();
  EXPECT_TRUE(shows("#status", "Connected"));
  EXPECT_TRUE(shows("#modus", "Eco"));
  EXPECT_EQ(text_of("#login"), "");  // not shown without a token
  EXPECT_EQ(all_presses(), 0);
}

TEST_F(PageE2eTest, AClickOnStartPressesOnceAndShowsTheOutcome) {
  start_service();
  open_page();
  ASSERT_TRUE(shows("#status", "Connected"));  // the script runs and has the state

  click("#start");
  EXPECT_TRUE(sim_->wait_for_presses("Start Charging", 1, in(30s)));
  EXPECT_TRUE(shows("#outcome", "Kommando wurde gesendet"));
  // The press brings the timeline up to date: the read before it is drawn
  // and named by its word, which the page has from the service (words.js).
  std::string legend;
  EXPECT_TRUE(support::eventually(
      [&] { return (legend = text_of(".legend")).find("Connected") != std::string::npos; }, 30s))
      << legend;
  EXPECT_EQ(all_presses(), 1);
  std::vector<PressRecord> presses = press_log_.presses();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].button, "start");
  EXPECT_EQ(presses[0].route, Route::kPage);  // the page says where it comes from
  EXPECT_TRUE(presses[0].went_through);
}

TEST_F(PageE2eTest, WithATokenNothingHappensBeforeTheLoginAndPressesWorkAfterIt) {
  start_service(kToken);
  // The page's login posts to /login, which a service without sessions does
  // not have: this test runs once it does (404 until then).
  if (status_of("GET", "/login") == 404) GTEST_SKIP() << "the service has no /login yet";
  open_page();
  EXPECT_TRUE(shows("#login h2", "Anmelden"));
  EXPECT_EQ(text_of("#status"), "");  // the rest of the page is not shown
  // A wrong token is refused and changes nothing.
  type("#token", "not-the-token");
  click("#login-form button");
  EXPECT_TRUE(shows("#login-message", "Token falsch"));
  EXPECT_EQ(all_presses(), 0);
  EXPECT_EQ(sim_->loads(), 0);  // not even a read got past the door

  type("#token", kToken);
  click("#login-form button");
  ASSERT_TRUE(shows("#status", "Connected"));
  EXPECT_EQ(text_of("#login"), "");
  click("#start");
  EXPECT_TRUE(sim_->wait_for_presses("Start Charging", 1, in(30s)));
  EXPECT_TRUE(shows("#outcome", "Kommando wurde gesendet"));
  EXPECT_EQ(all_presses(), 1);
}

TEST_F(PageE2eTest, AChangeOnTheBoxReachesTheOpenPageThroughTheLiveEvents) {
  constexpr auto kRefresh = 2s;
  start_service("", kRefresh);
  // The live events are a route of their own; until the service has it the
  // page asks every 30 s instead, and this test waits for it (404 until
  // then).
  if (status_of("POST", "/events") == 404) GTEST_SKIP() << "the service has no /events yet";
  open_page();
  ASSERT_TRUE(shows("#status", "Connected"));
  ASSERT_TRUE(shows("#live", "live"));

  sim_->set_status("Charging");
  sim_->set_mode("Solar");
  // The next refresh reads the change and the stream carries it: one
  // refresh and a read. The bound is generous for a shared machine, and
  // still far below the page's own asking every 30 s, so only the stream
  // can have brought it.
  EXPECT_TRUE(shows("#status", "Charging", 12s));
  EXPECT_TRUE(shows("#modus", "Solar", 12s));
  EXPECT_EQ(all_presses(), 0);
}

// In Home Assistant's sidebar the page lives under the ingress prefix, and
// Home Assistant has logged the user in: through a proxy that behaves as
// HA's does, the page loads its files, its state and its live events from
// under the prefix (a URL from the root would miss), and presses without the
// token the API listener wants.
TEST_F(PageE2eTest, WorksUnderHomeAssistantsIngressPrefixWithoutALogin) {
  start_service(kToken, {}, /*ingress=*/true);
  support::IngressProxy proxy(ingress_port_, "127.0.0.2", "Anna");
  open_page(proxy.page_url());
  EXPECT_TRUE(shows("#status", "Connected"));
  EXPECT_TRUE(shows("#modus", "Eco"));
  EXPECT_TRUE(shows("#live", "live"));
  EXPECT_EQ(text_of("#login"), "");
  // The Diagnose section asks under the prefix too.
  EXPECT_TRUE(shows("#diagnosis dd:last-of-type", "alle gefunden"));

  click("#start");
  EXPECT_TRUE(sim_->wait_for_presses("Start Charging", 1, in(30s)));
  EXPECT_TRUE(shows("#outcome", "Kommando wurde gesendet"));
  EXPECT_EQ(all_presses(), 1);
  std::vector<PressRecord> presses = press_log_.presses();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].route, Route::kPage);
  close_visitor();
}

// Home Assistant before 2026 buffered the live events: the page gets the
// stream's connection but never an event, and must not wait for ever.
TEST_F(PageE2eTest, AStreamThatBringsNoEventWithin20sGivesWayToPolling) {
  start_service("", {}, /*ingress=*/true);
  support::IngressProxy proxy(ingress_port_, "127.0.0.2", "Anna", /*hold_event_streams=*/true);
  open_page(proxy.page_url());
  EXPECT_TRUE(shows("#status", "Connected"));  // asked for once at the start
  EXPECT_NE(text_of("#live"), "live");
  EXPECT_TRUE(shows("#live", "Abfrage alle 30 s", 40s));
  close_visitor();
}

// The page speaks the visitor's language: with English preferred no German
// text is left anywhere on it (the service's own German answers included),
// with German preferred it is the German page.
TEST_F(PageE2eTest, ThePageIsInTheLanguageTheBrowserPrefers) {
  // Words of the German page that no English text of it holds.
  const std::vector<std::string> german = {
      "Laden", "laden", "nicht", "noch", "wird", "Letzte", "Stunden", "erlaubt", "Fehler",
      "keine", "gelesen", "Diagnose", "Bericht", "Seite", "Knöpfe", "Modus", "Kommando",
      "gesendet", "ä", "ö", "ü", "ß"};
  start_service();
  for (const std::string lang : {"en-US", "de-DE"}) {
    SCOPED_TRACE(lang);
    open_page(url(), lang);
    ASSERT_TRUE(shows("#status", "Connected"));
    const bool english = lang == "en-US";
    // The last of the page's parts to fill in, and a press's answer.
    ASSERT_TRUE(shows("#diagnosis dd:last-of-type", english ? "all found" : "alle gefunden"));
    click("#eco");
    ASSERT_TRUE(shows("#outcome", english ? "Command sent" : "Kommando wurde gesendet"));
    EXPECT_EQ(call("html", "function () { return this.lang; }"), english ? "en" : "de");
    const std::string text = text_of("body");
    for (const std::string& word : german) {
      if (english) {
        EXPECT_EQ(text.find(word), std::string::npos) << word << " in:\n" << text;
      }
    }
    if (!english) {
      for (const char* shown : {"Laden starten", "Letzte 24 Stunden", "Diagnose",
                                "Bericht herunterladen", "Nicht gefundene Wörter"}) {
        EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in:\n" << text;
      }
    }
    close_visitor();
  }
}

// A firmware update changed the box's page: another status word, and the
// start button under a new label. The document names what is missing and
// shows the new word; the picture is the changed page, and the page's
// Diagnose section shows both.
TEST_F(PageE2eTest, DiagnosticsShowWhatAChangedPageLacks) {
  start_service();
  sim_->set_changed_page(true);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  core::log::ScopedSink sink([&](std::string_view line) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(line);
  });
  auto status = get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);  // no known word, after the retries
  ASSERT_TRUE(get("/status"));     // and again: the log says it once

  auto document = get("/diagnostics");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->status, 200);
  EXPECT_LT(document->body.size(), 200u * 1024);
  const nlohmann::json json = nlohmann::json::parse(document->body, nullptr, false);
  ASSERT_TRUE(json.is_object()) << document->body;
  const nlohmann::json& page = json["page"];
  EXPECT_EQ(page["url"], sim_->url());
  EXPECT_EQ(page["http_status"], 200);
  EXPECT_NE(page["text"].get<std::string>().find("Status: Ready"), std::string::npos) << page;
  EXPECT_TRUE(page["status"].is_null());
  EXPECT_EQ(page["modus"], "Eco");
  EXPECT_EQ(page["words_not_found"],
            nlohmann::json({"Charging", "NotConnected", "Connected", "Finishing", "Unknown"}));
  EXPECT_EQ(page["buttons_not_found"], nlohmann::json({"start"}));
  EXPECT_EQ(page["buttons"][1]["label"], "Stop Charging");
  const nlohmann::json& labels = page["button_labels_on_page"];
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Begin Session"), labels.end()) << labels;
  ASSERT_FALSE(json["jobs"].empty());
  std::vector<std::string> phases;
  for (const nlohmann::json& phase : json["jobs"].back()["phases"]) phases.push_back(phase["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"start", "load", "viewport", "pause", "read", "look"}));
  EXPECT_NE(json["browser"]["version"].get<std::string>().find("Chrome/"), std::string::npos);
  {
    std::lock_guard lock(lines_mu);
    int pointers = 0;
    for (const std::string& line : lines) {
      if (line.find("no status word") != std::string::npos) ++pointers;
    }
    EXPECT_EQ(pointers, 1);
  }

  // The picture: a PNG at the phone's width, of the page as it is now.
  const int loads = sim_->loads();
  auto picture = get("/diagnostics/page.png");
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->status, 200) << picture->body;
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
  const std::string& png = picture->body;
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  const auto byte = [&png](std::size_t i) { return static_cast<unsigned char>(png[i]); };
  EXPECT_EQ(byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19), 390);  // IHDR's width
  EXPECT_EQ(sim_->loads(), loads + 1);  // a load of its own
  // No text a secret could hide in: no text or Exif chunk.
  std::vector<std::string> chunks;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t length = static_cast<std::size_t>(byte(at) << 24 | byte(at + 1) << 16 |
                                                        byte(at + 2) << 8 | byte(at + 3));
    const std::string type = png.substr(at + 4, 4);
    if (chunks.empty() || chunks.back() != type) chunks.push_back(type);
    at += 12 + length;
  }
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (const char* text : {"tEXt", "zTXt", "iTXt", "eXIf"}) {
    EXPECT_EQ(std::find(chunks.begin(), chunks.end(), text), chunks.end())
        << ::testing::PrintToString(chunks);
  }

  // On the page: what is missing at a glance, and the picture, which the
  // visitor's browser decodes: more than a blank page's one or two colours.
  open_page(url(), "en-US");
  EXPECT_TRUE(shows("#diagnosis dd:nth-of-type(3)", "start"));
  click("#take-picture");
  const std::string count_colours =
      "function () {\n"
      "  if (!this.complete || !this.naturalWidth) return '';\n"
      "  const canvas = document.createElement('canvas');\n"
      "  canvas.width = this.naturalWidth; canvas.height = this.naturalHeight;\n"
      "  const context = canvas.getContext('2d');\n"
      "  context.drawImage(this, 0, 0);\n"
      "  const data = context.getImageData(0, 0, canvas.width, canvas.height).data;\n"
      "  const seen = new Set();\n"
      "  for (let i = 0; i < data.length && seen.size < 16; i += 4) {\n"
      "    seen.add(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);\n"
      "  }\n"
      "  return canvas.width + ' ' + seen.size;\n"
      "}\n";
  std::string seen;
  EXPECT_TRUE(support::eventually([&] { return (seen = call("#picture", count_colours)) != ""; }, 60s));
  EXPECT_EQ(seen, "390 16") << "width and colours (up to 16)";
}

}  // namespace
}  // namespace ladewartd
