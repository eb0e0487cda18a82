// The page in the real browser: its script must draw the status line, the
// mode line and the buttons after the load, as the tool expects them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "wallbox_sim/page.h"
#include "wallbox_sim/simulator.h"

namespace wallbox_sim {
namespace {

// The DOM of the page as the headless browser leaves it. Virtual time lets
// timers (the delayed buttons) run before the dump without real waiting.
std::string dump_dom(const std::string& url) {
  char profile[] = "/tmp/wallbox-sim-e2e-XXXXXX";
  if (mkdtemp(profile) == nullptr) return "";
  const std::string command = "/usr/bin/chromium --headless --no-sandbox --disable-gpu "
                              "--user-data-dir=" + std::string(profile) +
                              " --virtual-time-budget=5000 --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
      out.append(buffer.data(), n);
    }
    pclose(pipe);
  }
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
  return out;
}

// The drawn part of the page: the script source also holds the words, but
// only div#app is rendered.
std::string app_of(const std::string& dom) {
  const std::string open = "<div id=\"app\">";
  const auto begin = dom.find(open);
  const auto end = dom.find("</div>", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return dom.substr(begin + open.size(), end - begin - open.size());
}

TEST(WallboxPageInBrowser, ScriptDrawsLinesAndDelayedButtons) {
  Simulator sim({.status = "Unknown", .mode = "Fast",
                 .buttons_delay = std::chrono::milliseconds(500)});
  ASSERT_TRUE(sim.start().has_value());
  std::string expected =
      "<p id=\"status\">Status: Unknown</p><p id=\"mode\">Mode Fast</p>";
  for (std::string_view label : kButtonLabels) expected += button_markup(label);
  EXPECT_EQ(app_of(dump_dom(sim.url())), expected);
}

TEST(WallboxPageInBrowser, BlankLoadShowsNoWordThenTheNextLoadDoes) {
  Simulator sim({.blank_loads = 1});
  ASSERT_TRUE(sim.start().has_value());
  const std::string blank = app_of(dump_dom(sim.url()));
  EXPECT_NE(blank.find("<p id=\"status\">Status: \u2013</p><p id=\"mode\">Mode \u2013</p>"),
            std::string::npos)
      << blank;
  // The button labels hold "Charging" in the tree; capitals hide it from the
  // rendered text. The lines before the buttons must hold no word at all.
  const std::string lines = blank.substr(0, blank.find("<button"));
  for (const char* word : {"Charging", "Connected", "Finishing", "Unknown", "Mode Fast",
                           "Mode Eco", "Mode Solar"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(lines.find(word), std::string::npos);
  }
  EXPECT_NE(app_of(dump_dom(sim.url())).find("Status: Connected"), std::string::npos);
  EXPECT_EQ(sim.loads(), 2);
}

}  // namespace
}  // namespace wallbox_sim
