/*
 * Feeds hand-built page reports and job results straight into a PageRecord, with no browser, and
 * checks what comes out as log lines and as JSON. looked() makes the report, read_of() or a failed
 * Result makes the matching outcome, and job_done() takes both. The fixture's sink gathers the log
 * lines, and its one record lives through a whole test. Order within a test therefore matters:
 * whether a call logs depends on what earlier calls found missing.
 */
#include "ladewartd/diagnostics/page_record.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "wallbox/commands.h"

namespace ladewartd {
namespace {

const Job kRead{JobKind::kRead, ""};

// The job carries the command's XPath, not its name. The lookup is dereferenced unchecked, so
// `name` must be a known command.
Job press_of(std::string_view name) {
  return Job{JobKind::kPress, std::string(wallbox::find_command(name)->xpath)};
}

// A look at a page on which every button but those in `missing` was found.
wallbox::PageReport looked(std::string text, std::vector<std::string> missing = {}) {
  wallbox::PageReport report;
  report.looked = true;
  report.url = "http://box/wallbox";
  report.http_status = 200;
  report.text = std::move(text);
  report.browser = "HeadlessChrome/120.0";
  report.phases = {{"load", std::chrono::milliseconds(250)}, {"read", std::chrono::milliseconds(4)}};
  for (const wallbox::Command& command : wallbox::button_commands()) {
    wallbox::ButtonSeen seen{std::string(command.name), "Label"};
    for (const std::string& name : missing) {
      // A missing button keeps its entry and loses only its label, so the list stays as long as
      // button_commands() and in its order.
      if (name == command.name) seen.label.reset();
    }
    report.buttons.push_back(seen);
  }
  return report;
}

core::Result<PageRead> read_of(const wallbox::PageReport& report) {
  return PageRead{report.text, std::chrono::system_clock::now()};
}

class PageRecordTest : public ::testing::Test {
 protected:
  // Returns a copy made under the lock, so a test can index it while the sink may still append.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  void read(const wallbox::PageReport& report) { record_.job_done(kRead, read_of(report), &report); }

  // Declared before sink_, as is lines_: members are destroyed in reverse order, so the sink goes
  // before the two things its lambda uses.
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  core::log::ScopedSink sink_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }};
  PageRecord record_;
};

TEST_F(PageRecordTest, AMissingWordIsLoggedOncePerChangeAndPointsAtTheDiagnostics) {
  read(looked("Status: Connected Mode Eco"));
  EXPECT_TRUE(lines().empty());

  const wallbox::PageReport changed = looked("Status: Ready Mode Eco");
  for (int i = 0; i < 4; ++i) read(changed);  // a read and its retries, then more reads
  ASSERT_EQ(lines().size(), 1u);
  // The pattern stops inside the parenthesis, so further status words may follow these two.
  EXPECT_NE(lines()[0].find(R"(no status word (looked for "Charging", "NotConnected")"),
            std::string::npos)
      << lines()[0];
  EXPECT_NE(lines()[0].find("/diagnostics"), std::string::npos);
  EXPECT_EQ(lines()[0].find("Ready"), std::string::npos);  // the page's own words stay out

  // "Mode –" matches none of the three mode phrases. The line names everything missing, so the
  // status words appear again beside the mode.
  read(looked("Status: Ready Mode –"));  // now the mode is gone too: a change
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].find(R"(no status word (looked for "Charging")"), std::string::npos);
  EXPECT_NE(lines()[1].find(R"(no mode (looked for "Mode Fast", "Mode Eco", "Mode Solar"))"),
            std::string::npos)
      << lines()[1];

  read(looked("Status: Charging Mode Eco"));  // back to normal: nothing to say
  read(changed);                               // and gone again: said again
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(PageRecordTest, APressThatFindsNoButtonIsLoggedOnceAndOnlyWhenTheLookMissedIt) {
  const Job start = press_of("start");
  // One failed result serves several calls below, so only the report differs between them.
  const core::Result<PageRead> timed_out =
      core::fail(core::Error("job timed out", core::ErrorKind::kDeadlineExceeded));
  const wallbox::PageReport no_start = looked("", {"start"});

  // Failed for another reason: the button was there.
  const wallbox::PageReport all_there = looked("");
  record_.job_done(start, timed_out, &all_there);
  // Not found by the look, but clicked once it came: nothing missing.
  record_.job_done(start, PageRead{}, &no_start);
  // Failed before the look: nothing known.
  const wallbox::PageReport not_looked;
  record_.job_done(start, timed_out, &not_looked);
  record_.job_done(start, timed_out, nullptr);
  EXPECT_TRUE(lines().empty());

  // Now all conditions meet: the press failed, the look took place, and it saw no "start". The
  // identical second call adds no line.
  record_.job_done(start, timed_out, &no_start);
  record_.job_done(start, timed_out, &no_start);
  ASSERT_EQ(lines().size(), 1u);
  // The job holds only the XPath, yet the line must also give the command's name.
  EXPECT_NE(lines()[0].find(R"(no button for "start" (looked for //button[span[text()="Start Charging"]]))"),
            std::string::npos)
      << lines()[0];
  EXPECT_NE(lines()[0].find("/diagnostics"), std::string::npos);
}

TEST_F(PageRecordTest, ThePageIsTheLastReadsWithTheWordsAndButtonsNotFound) {
  EXPECT_TRUE(record_.to_json()["page"].is_null());
  read(looked("Status: Ready Mode Eco", {"start"}));
  // A press's look and a picture do not replace what the last read saw.
  const wallbox::PageReport press_look = looked("", {"stop"});
  // This look has empty text and lacks "stop", so the checks on text and buttons below would fail
  // if it replaced the read's page.
  record_.job_done(press_of("stop"), PageRead{}, &press_look);
  record_.job_done(Job{JobKind::kPicture, ""}, PageRead{"iVBOR", {}}, &press_look);

  const nlohmann::json page = record_.to_json()["page"];
  EXPECT_EQ(page["url"], "http://box/wallbox");
  EXPECT_EQ(page["http_status"], 200);
  EXPECT_EQ(page["text"], "Status: Ready Mode Eco");
  EXPECT_TRUE(page["status"].is_null());
  EXPECT_EQ(page["modus"], "Eco");
  // Only the kind without a match is listed: "Eco" was found, so the absent "Mode Fast" and "Mode
  // Solar" are not reported.
  EXPECT_EQ(page["words_not_found"],
            nlohmann::json({"Charging", "NotConnected", "Connected", "Finishing", "Unknown"}));
  EXPECT_EQ(page["buttons_not_found"], nlohmann::json({"start"}));
  // Index 1 is "stop" by the order of button_commands(); the missing "start" still has its own
  // entry.
  EXPECT_EQ(page["buttons"][1], nlohmann::json({{"button", "stop"}, {"found", true}, {"label", "Label"}}));
  EXPECT_EQ(record_.browser(), "HeadlessChrome/120.0");
}

TEST_F(PageRecordTest, KeepsTheLastTwentyJobsAndCutsTheTextAtACharacter) {
  // "ä" is two bytes: an odd cut falls inside one.
  const std::string text = "Status: Connected Mode Eco " + std::string(PageRecord::kMaxText, 'x');
  std::string umlauts;
  while (umlauts.size() < PageRecord::kMaxText + 10) umlauts += "\xC3\xA4";
  // The leading "x" puts each "ä" at an odd offset. The limit, 16384, falls on the second byte of
  // the one starting at 16383, so the cut moves back to 16383 bytes: "x" and 16382 bytes of
  // umlauts.
  read(looked("x" + umlauts));
  EXPECT_EQ(record_.to_json()["page"]["text"].get<std::string>(),
            "x" + umlauts.substr(0, PageRecord::kMaxText - 2));

  // With the umlaut read before and the failed one after, 27 jobs run and the oldest 7 drop out.
  // Entry 0 is then one of these reads, and the failure is last.
  for (int i = 0; i < 25; ++i) read(looked(text));
  const core::Result<PageRead> failed = core::fail("page load error net::ERR_CONNECTION_REFUSED");
  record_.job_done(kRead, failed, nullptr);

  const nlohmann::json jobs = record_.to_json()["jobs"];
  ASSERT_EQ(jobs.size(), PageRecord::kMaxJobs);
  EXPECT_EQ(jobs[0]["found"], "Connected, Eco");
  EXPECT_EQ(jobs[0]["phases"][0], nlohmann::json({{"phase", "load"}, {"ms", 250.0}}));
  EXPECT_EQ(jobs.back()["error"], "page load error net::ERR_CONNECTION_REFUSED");
  // The failed read brought no report, so the page is still the previous read's. Its text is plain
  // ASCII, so the cut lands exactly on the limit.
  EXPECT_EQ(record_.to_json()["page"]["text"].get<std::string>().size(), PageRecord::kMaxText);
}

}  // namespace
}  // namespace ladewartd
