/*
 * Tests the simulator over real HTTP on a loopback port the system picks: the page text, the JSON
 * answers, the effect of presses, the waits, and starting and stopping. Most tests use a fixture
 * whose start() builds a simulator with the given options and a client for its port; the page is
 * checked as served, without running its script. The last two tests build their simulators
 * directly, because they are about stop() and about several simulators at once.
 */
#include "wallbox_sim/simulator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "wallbox_sim/page.h"

namespace wallbox_sim {
namespace {

using std::chrono::steady_clock;
// An upper bound for slow machines; a wait returns as soon as its count is reached, so a passing
// test does not spend this time.
constexpr auto kGenerous = std::chrono::seconds(30);

// A running simulator and a loopback client for it.
class SimulatorTest : public ::testing::Test {
 protected:
  void start(Options options = {}) {
    // May be called repeatedly in one test: the assignment destroys the previous simulator, which
    // stops its server, and the new one counts from zero.
    sim_ = std::make_unique<Simulator>(std::move(options));
    auto port = sim_->start();
    ASSERT_TRUE(port.has_value()) << port.error().text();
    ASSERT_GT(*port, 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  std::string load_page() {
    auto res = client_->Get("/wallbox");
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; hence the
    // separate return for a missing answer.
    EXPECT_TRUE(res) << "no answer";
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  nlohmann::json get_json(const std::string& path) {
    auto res = client_->Get(path.c_str());
    EXPECT_TRUE(res) << "no answer for " << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    // With exceptions off, a malformed body gives a discarded value, so the caller's comparison
    // fails instead of the test throwing.
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // The labels hold only letters and blanks.
  static std::string press_path(std::string_view label) {
    std::string path = "/press?b=";
    for (char c : label) path += c == ' ' ? std::string("%20") : std::string(1, c);
    return path;
  }

  // Declared before the client, so the client is destroyed first and has let go of its connection
  // when the simulator stops.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SimulatorTest, PageHoldsFiveMaterialButtonsWithLabelSpanDirectlyInside) {
  start();
  const std::string page = load_page();
  for (std::string_view label : kButtonLabels) {
    SCOPED_TRACE(label);
    // The span must follow the button tag and be followed by its end tag with nothing between, not
    // even a blank; further classes and attributes on the button are allowed.
    const std::regex button("<button class=\"mdc-button[^\"]*\"[^>]*>"
                            "<span class=\"mdc-button__label\">" +
                            std::string(label) + "</span></button>");
    EXPECT_TRUE(std::regex_search(page, button));
  }
  EXPECT_NE(page.find("text-transform:uppercase"), std::string::npos);
}

TEST_F(SimulatorTest, PageIsAnEmptyAppFilledByScriptWithoutExternalResources) {
  start();
  const std::string page = load_page();
  // The served body holds an empty div, so the status, mode and buttons can come from the script
  // alone.
  EXPECT_NE(page.find("<body>\n<div id=\"app\"></div>\n</body>"), std::string::npos);
  EXPECT_NE(page.find("addEventListener('load'"), std::string::npos);
  for (const char* external : {"src=", "href=", "@import", "url(", "//"}) {
    // "//" would be a protocol-relative or absolute address; the script has
    // no comments, so any occurrence would be one.
    SCOPED_TRACE(external);
    EXPECT_EQ(page.find(external), std::string::npos);
  }
}

TEST_F(SimulatorTest, PageCarriesChosenStatusModeAndDelay) {
  start({.status = "Unknown", .mode = "Solar", .buttons_delay = std::chrono::milliseconds(750)});
  const std::string page = load_page();
  // The match is exact: mode comes before status, with no blanks between the JSON tokens.
  EXPECT_NE(page.find(R"(var STATE = {"mode":"Solar","status":"Unknown"};)"), std::string::npos);
  EXPECT_NE(page.find("var DELAY = 750;"), std::string::npos);
  EXPECT_NE(page.find("var BLANK = false;"), std::string::npos);
}

TEST_F(SimulatorTest, StatusFromTheCommandLineCannotEndTheScript) {
  start({.status = "</script><p>Charging"});
  const std::string page = load_page();
  EXPECT_EQ(page.find("</script><p>"), std::string::npos);
  // The served text holds a backslash escape in place of each "<", so the HTML parser sees no end
  // tag while the script still reads the same string.
  EXPECT_NE(page.find("\\u003c/script>\\u003cp>Charging"), std::string::npos);
}

TEST_F(SimulatorTest, BlankLoadsAndNoStatus) {
  struct Case {
    const char* name;
    Options options;
    std::vector<bool> blank_per_load;
  };
  // With two blank loads, loads 1 and 2 are blank and 3 and 4 are not; no_status stays blank
  // however often the page is loaded.
  const Case cases[] = {
      {"default", {}, {false, false}},
      {"two blank loads", {.blank_loads = 2}, {true, true, false, false}},
      {"no status", {.no_status = true}, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    for (std::size_t i = 0; i < c.blank_per_load.size(); ++i) {
      SCOPED_TRACE("load " + std::to_string(i + 1));
      const std::string page = load_page();
      EXPECT_NE(page.find(c.blank_per_load[i] ? "var BLANK = true;" : "var BLANK = false;"),
                std::string::npos);
    }
    EXPECT_EQ(sim_->loads(), static_cast<int>(c.blank_per_load.size()));
    // Reading /state does not count as a load, so the number still equals the pages fetched above.
    EXPECT_EQ(get_json("/state")["loads"], c.blank_per_load.size());
  }
}

// The changed page: a new status word and a new start label, while the
// state behind it and the other buttons stay; the new label presses start.
TEST_F(SimulatorTest, ChangedPageShowsTheNewWordAndLabelAndTheNewLabelPressesStart) {
  start();
  EXPECT_NE(load_page().find(">Start Charging<"), std::string::npos);
  sim_->set_changed_page(true);
  const std::string page = load_page();
  // The angle brackets tie the match to the whole text of an element, so the label occurring
  // elsewhere in the page does not count.
  EXPECT_EQ(page.find(">Start Charging<"), std::string::npos);
  EXPECT_NE(page.find(">" + std::string(kChangedStartLabel) + "<"), std::string::npos);
  EXPECT_NE(page.find(">Stop Charging<"), std::string::npos);
  EXPECT_NE(page.find("var STATUS_AS = \"" + std::string(kChangedStatusWord) + "\";"),
            std::string::npos);
  // The state sent to the page keeps the real status; the new word travels separately in
  // STATUS_AS.
  EXPECT_NE(page.find(R"("status":"Connected")"), std::string::npos);

  EXPECT_EQ(get_json(press_path(kChangedStartLabel))["status"], "Charging");
  EXPECT_EQ(sim_->presses("Start Charging"), 1);

  sim_->set_changed_page(false);
  EXPECT_NE(load_page().find("var STATUS_AS = null;"), std::string::npos);
}

TEST_F(SimulatorTest, PressesChangeStateAndAreCounted) {
  start();
  struct Step {
    const char* label;
    const char* status;
    const char* mode;
  };
  // The steps build on each other from the default Connected and Eco: a mode button leaves the
  // status alone, and start and stop leave the mode alone.
  const Step steps[] = {
      {"Start Charging", "Charging", "Eco"}, {"Set Full", "Charging", "Fast"},
      {"Set Solar", "Charging", "Solar"},    {"Set Eco", "Charging", "Eco"},
      {"Stop Charging", "Finishing", "Eco"}, {"Start Charging", "Charging", "Eco"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    auto res = client_->Post(press_path(step.label).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The page redraws from this answer.
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["status"], step.status);
    EXPECT_EQ(body["mode"], step.mode);
    EXPECT_EQ(sim_->status(), step.status);
    EXPECT_EQ(sim_->mode(), step.mode);
  }
  // Start Charging appears twice in the steps, hence 2. Comparing whole objects also shows that no
  // other label was added.
  const nlohmann::json expected = {{"Start Charging", 2}, {"Stop Charging", 1}, {"Set Eco", 1},
                                   {"Set Full", 1},       {"Set Solar", 1}};
  EXPECT_EQ(get_json("/presses"), expected);
  EXPECT_EQ(get_json("/state")["presses"], expected);
  EXPECT_EQ(sim_->presses("Start Charging"), 2);
  EXPECT_EQ(sim_->presses("Set Solar"), 1);

  // The next load shows the new state.
  EXPECT_NE(load_page().find(R"("status":"Charging")"), std::string::npos);
}

TEST_F(SimulatorTest, GetPressWorksAndUnknownButtonsAreRejectedUncounted) {
  start();
  auto res = client_->Get("/press?b=Set%20Full");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(sim_->mode(), "Fast");

  // Labels must match exactly: the capitals seen on the rendered page, a mere prefix and a missing
  // parameter are all refused.
  for (const char* path : {"/press?b=START%20CHARGING", "/press?b=Start", "/press"}) {
    SCOPED_TRACE(path);
    auto bad = client_->Post(path);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
  }
  EXPECT_EQ(sim_->presses("START CHARGING"), 0);
  EXPECT_EQ(sim_->presses("Start Charging"), 0);
  EXPECT_EQ(sim_->status(), "Connected");
  // A refused label must not leave an entry behind, so the size is still that of the label list.
  EXPECT_EQ(get_json("/presses").size(), kButtonLabels.size());
}

TEST_F(SimulatorTest, WaitForPressesSeesAPressFromAnotherThread) {
  start();
  // The deadline is already reached and nothing was pressed, so this returns false without
  // blocking.
  EXPECT_FALSE(sim_->wait_for_presses("Set Eco", 1, steady_clock::now()));
  // The jthread joins when the test body ends, so its request is finished before the fixture
  // destroys the simulator.
  std::jthread presser([port = sim_->port()] {
    httplib::Client other("127.0.0.1", port);
    other.Post("/press?b=Set%20Eco");
  });
  EXPECT_TRUE(sim_->wait_for_presses("Set Eco", 1, steady_clock::now() + kGenerous));
  EXPECT_EQ(sim_->presses("Set Eco"), 1);
  EXPECT_FALSE(sim_->wait_for_presses("No Such Button", 1, steady_clock::now()));
}

TEST_F(SimulatorTest, WaitForLoads) {
  start();
  std::jthread loader([port = sim_->port()] {
    httplib::Client other("127.0.0.1", port);
    other.Get("/wallbox");
    other.Get("/wallbox");
  });
  // Two loads are needed, so the wait must go on after the first notification, when the count is
  // just 1.
  EXPECT_TRUE(sim_->wait_for_loads(2, steady_clock::now() + kGenerous));
}

TEST_F(SimulatorTest, FaviconIsEmptyAndRootLeadsToThePage) {
  start();
  auto icon = client_->Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);
  EXPECT_TRUE(icon->body.empty());
  auto root = client_->Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/wallbox");
  // The client does not follow redirects by default, so the root request ends at the 302 and no
  // page load is counted.
  EXPECT_EQ(sim_->loads(), 0);
}

TEST_F(SimulatorTest, PageIsNeverCached) {
  start();
  auto res = client_->Get("/wallbox");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST(Simulator, StopsWithAnOpenKeepAliveConnectionAndRefusesAfterwards) {
  Simulator sim;
  auto port = sim.start();
  ASSERT_TRUE(port.has_value());
  httplib::Client client("127.0.0.1", *port);
  // Leaves the connection open after the answer, so stop() has to finish while a client is still
  // attached; the server's one-second keep-alive timeout bounds that wait.
  client.set_keep_alive(true);
  auto res = client.Get("/wallbox");
  ASSERT_TRUE(res);
  sim.stop();
  sim.stop();  // a second stop is harmless

  // A fresh client has to open a new connection, which fails because nothing listens on the port
  // any more.
  httplib::Client late("127.0.0.1", *port);
  EXPECT_FALSE(late.Get("/wallbox"));
}

TEST(Simulator, TakenPortIsAnErrorAndFreePortsDiffer) {
  Simulator first;
  auto port = first.start();
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(first.host_port(), "127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(first.url(), "http://127.0.0.1:" + std::to_string(*port) + "/wallbox");

  // The first simulator still holds this port, so binding must fail rather than share it, and the
  // error must name the port.
  Simulator second({.port = *port});
  auto taken = second.start();
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().text().find(std::to_string(*port)), std::string::npos);

  Simulator third;
  auto other = third.start();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *port);
  // A second start() is refused while the server exists, and the running one is left untouched.
  EXPECT_FALSE(first.start().has_value());  // already running
}

}  // namespace
}  // namespace wallbox_sim
