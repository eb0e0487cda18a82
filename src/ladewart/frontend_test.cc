#include "ladewart/frontend.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "ladewart/output.h"
#include "wallbox/environment.h"

namespace ladewart {
namespace {

// Which run opened a scope; carried as the scope's value so a job can tell
// which page scope it was handed.
struct RunTag {
  int run;
};

// Runs the front end in-process against a stand-in browser environment and
// stand-in jobs that record what happened, and captures the texts.
class FrontendTest : public ::testing::Test {
 protected:
  FrontendTest()
      : output_({[this](std::string_view text) { out_ += text; },
                 [this](std::string_view text) { err_ += text; }}) {
    environment_.open_browser_scope = [this](const core::Scope& parent,
                                             const std::vector<wallbox::BrowserOption>& options) {
      ++runs_;
      launch_options_.push_back(options);
      return open("browser", parent, runs_);
    };
    environment_.open_page_scope = [this](const core::Scope& browser_scope) {
      return open("page", browser_scope, browser_scope.find<RunTag>()->run);
    };
    jobs_.send_command = [this](const core::Scope& scope, const std::string& command,
                                const std::string& url) -> core::Status {
      record_job(scope, "send " + command + " " + url);
      return {};
    };
    jobs_.read_data = [this](const core::Scope& scope,
                             const std::string& url) -> core::Result<std::string> {
      record_job(scope, "read " + url);
      if (page_texts_.empty()) return std::string();
      std::string text = page_texts_.front();
      page_texts_.pop_front();
      return text;
    };
  }

  // The page texts the reads return, one per read; empty once used up.
  void pages_read(std::vector<std::string> texts) { page_texts_.assign(texts.begin(), texts.end()); }

  std::optional<int> run(std::vector<std::string> args) {
    state_.args = {"Ladewart"};
    state_.args.insert(state_.args.end(), args.begin(), args.end());
    return run_main(state_, jobs_, environment_);
  }

  wallbox::ScopeAndCancel open(const std::string& kind, const core::Scope& parent, int run) {
    core::Scope scope = parent.child_with_value(std::make_shared<RunTag>(RunTag{run}));
    events_.push_back("open " + kind + " " + std::to_string(run));
    scopes_.push_back(scope);
    return {scope, [this, kind, run, scope] {
              events_.push_back("close " + kind + " " + std::to_string(run));
              scope.end();
            }};
  }

  void record_job(const core::Scope& scope, const std::string& what) {
    // A job runs in the open page scope of its own run.
    EXPECT_FALSE(scope.ended());
    events_.push_back(what + " in run " + std::to_string(scope.find<RunTag>()->run));
  }

  ScopedOutput output_;
  std::string out_;
  std::string err_;
  FrontendState state_;
  wallbox::Jobs jobs_;
  wallbox::BrowserEnvironment environment_;
  int runs_ = 0;
  std::deque<std::string> page_texts_;
  std::vector<std::string> events_;
  std::vector<core::Scope> scopes_;
  std::vector<std::vector<wallbox::BrowserOption>> launch_options_;
};

TEST_F(FrontendTest, ButtonCommandPressesItsButtonThenConfirms) {
  EXPECT_EQ(run({"-host", "192.168.178.20", "-wallbox", "stop"}), std::nullopt);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "open browser 1", "open page 1",
                         "send //button[span[text()=\"Stop Charging\"]] "
                         "http://192.168.178.20/wallbox in run 1",
                         "close page 1", "close browser 1"}));
  const std::string sent = "\nKommando wurde gesendet\n";
  ASSERT_GT(out_.size(), sent.size());
  EXPECT_EQ(out_.substr(out_.size() - sent.size()), sent);
  EXPECT_EQ(out_.substr(0, 19), "\nLadewart Version: ");
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 12);
  EXPECT_EQ(err_, "");
}

TEST_F(FrontendTest, EveryButtonHasItsXPath) {
  const std::pair<const char*, const char*> buttons[] = {
      {"start", "//button[span[text()=\"Start Charging\"]]"},
      {"stop", "//button[span[text()=\"Stop Charging\"]]"},
      {"eco", "//button[span[text()=\"Set Eco\"]]"},
      {"full", "//button[span[text()=\"Set Full\"]]"},
      {"solar", "//button[span[text()=\"Set Solar\"]]"},
  };
  for (const auto& [name, xpath] : buttons) {
    SCOPED_TRACE(name);
    events_.clear();
    state_ = FrontendState{};
    run({"-host=h", "-wallbox=" + std::string(name)});
    ASSERT_EQ(events_.size(), 5u);
    EXPECT_EQ(events_[2], "send " + std::string(xpath) + " http://h/wallbox in run " +
                              std::to_string(runs_));
  }
}

TEST_F(FrontendTest, ReadWritesTheWordAloneWithoutLineEnd) {
  pages_read({"Wallbox\nStatus: Charging\nMode Eco"});
  EXPECT_EQ(run({"-host", "10.0.0.7", "-wallbox", "status"}), std::nullopt);
  EXPECT_EQ(out_, "Charging");
  EXPECT_EQ(events_, (std::vector<std::string>{"open browser 1", "open page 1",
                                               "read http://10.0.0.7/wallbox in run 1",
                                               "close page 1", "close browser 1"}));

  out_.clear();
  state_ = FrontendState{};
  pages_read({"Mode Eco"});
  run({"-host", "10.0.0.7", "-wallbox", "modus"});
  EXPECT_EQ(out_, "Eco");
}

TEST_F(FrontendTest, WordOnSecondReadIsWrittenOnceByTheRetry) {
  pages_read({"loading...", "NotConnected"});
  EXPECT_EQ(run({"-host", "h", "-wallbox", "status"}), std::nullopt);
  EXPECT_EQ(out_, "NotConnected");
  EXPECT_EQ(state_.error_count, 1);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "open browser 1", "open page 1", "read http://h/wallbox in run 1",
                         "close page 1", "close browser 1", "open browser 2", "open page 2",
                         "read http://h/wallbox in run 2", "close page 2", "close browser 2"}));
}

TEST_F(FrontendTest, FourReadsWithoutWordEndInTheErrorText) {
  pages_read({"a", "b", "c", "d"});
  EXPECT_EQ(run({"-host", "h", "-wallbox", "status"}), std::nullopt);
  EXPECT_EQ(out_, "Fehler: Status konnte nicht ermittelt werden");
  EXPECT_EQ(state_.error_count, 3);
  // Each retry has scopes (a browser) of its own, and a run closes its
  // scopes, page scope first, before the next one opens: never two browsers.
  std::vector<std::string> want;
  for (int run = 1; run <= 4; ++run) {
    const std::string n = std::to_string(run);
    for (std::string event : {"open browser ", "open page ", "read http://h/wallbox in run ",
                              "close page ", "close browser "}) {
      want.push_back(event + n);
    }
  }
  EXPECT_EQ(events_, want);
  for (const core::Scope& scope : scopes_) EXPECT_TRUE(scope.ended());
}

TEST_F(FrontendTest, ModeErrorTextEndsWithFullStop) {
  pages_read({"Charging", "Charging", "Charging", "Charging"});
  run({"-host", "h", "-wallbox", "modus"});
  EXPECT_EQ(out_, "Fehler: Modus konnte nicht ermittelt werden.");
}

// The retry count belongs to the process: a later read in the same process
// gets no retries left.
TEST_F(FrontendTest, RetriesAreCountedForTheWholeProcess) {
  pages_read({"", "", "", ""});
  run({"-host", "h", "-wallbox", "status"});
  out_.clear();
  events_.clear();
  pages_read({""});
  run({"-host", "h", "-wallbox", "status"});
  EXPECT_EQ(out_, "Fehler: Status konnte nicht ermittelt werden");
  EXPECT_EQ(events_.size(), 5u);
}

// Options are read once: a nested run keeps the values of the first run even
// when the argument vector has changed since.
TEST_F(FrontendTest, RetryKeepsTheFirstRunsOptions) {
  pages_read({"nothing yet", "Mode Solar"});
  jobs_.read_data = [this, inner = jobs_.read_data](const core::Scope& scope,
                                                    const std::string& url)
      -> core::Result<std::string> {
    state_.args = {"Ladewart", "-host", "other", "-wallbox", "status"};
    return inner(scope, url);
  };
  run({"-host", "h", "-wallbox", "modus"});
  EXPECT_EQ(out_, "Solar");
  EXPECT_EQ(events_[7], "read http://h/wallbox in run 2");
}

// A failed job: its scopes are closed first (its browser gone), then the
// fatal line with the error's text alone; nothing on standard output.
TEST_F(FrontendTest, FailedJobClosesItsScopesThenWritesTheFatalLine) {
  std::vector<std::string> lines;
  core::log::ScopedSink sink([&](std::string_view line) {
    events_.push_back("fatal line");
    lines.emplace_back(line);
  });
  for (const char* command : {"start", "status"}) {
    SCOPED_TRACE(command);
    events_.clear();
    lines.clear();
    state_ = FrontendState{};
    jobs_.send_command = [](const core::Scope&, const std::string&,
                            const std::string&) -> core::Status {
      return core::fail("page load error net::ERR_CONNECTION_REFUSED");
    };
    jobs_.read_data = [](const core::Scope&, const std::string&) -> core::Result<std::string> {
      return core::fail("page load error net::ERR_CONNECTION_REFUSED");
    };
    EXPECT_EQ(run({"-host", "h", "-wallbox", command}), 1);
    EXPECT_EQ(out_, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "page load error net::ERR_CONNECTION_REFUSED\n");
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events_.end() - 3, events_.end()),
              (std::vector<std::string>{"close page " + std::to_string(runs_),
                                        "close browser " + std::to_string(runs_), "fatal line"}));
  }
}

// A signal ends the root; the job fails because of it. The process is about
// to die by the signal, so no fatal line is written.
TEST_F(FrontendTest, FailureAfterASignalWritesNoFatalLine) {
  std::vector<std::string> lines;
  core::log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  state_.root = core::Scope::background().child();
  state_.interrupted = [] { return true; };
  jobs_.read_data = [this](const core::Scope& scope, const std::string&)
      -> core::Result<std::string> {
    state_.root.end();
    return core::fail(scope.reason());
  };
  EXPECT_EQ(run({"-host", "h", "-wallbox", "status"}), 1);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(out_, "");
  EXPECT_EQ(events_.back(), "close browser 1");
}

// Every scope of a run is opened below the root the process gives, so that
// ending the root (the time bound, a signal) reaches every browser.
TEST_F(FrontendTest, ScopesAreOpenedBelowTheGivenRoot) {
  state_.root = core::Scope::background().child();
  jobs_.read_data = [this](const core::Scope& scope, const std::string&)
      -> core::Result<std::string> {
    EXPECT_FALSE(scope.ended());
    state_.root.end();
    EXPECT_TRUE(scope.ended());
    return std::string("Charging");
  };
  run({"-host", "h", "-wallbox", "status"});
  EXPECT_EQ(out_, "Charging");
}

TEST_F(FrontendTest, UsageExitsStartNoJobAndCloseNothing) {
  EXPECT_EQ(run({"-host", "h"}), 1);
  state_ = FrontendState{};
  EXPECT_EQ(run({"-host", "h", "-wallbox", "reboot"}), 1);
  state_ = FrontendState{};
  EXPECT_EQ(run({"-x"}), 2);
  state_ = FrontendState{};
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"open browser 1", "open page 1",
                                               "open browser 2", "open page 2",
                                               "open browser 3", "open page 3",
                                               "open browser 4", "open page 4"}));
}

TEST_F(FrontendTest, EmptyHostFormsTheAddressDirectly) {
  run({"-host=", "-wallbox=eco"});
  ASSERT_EQ(events_.size(), 5u);
  EXPECT_EQ(events_[2], "send //button[span[text()=\"Set Eco\"]] http:///wallbox in run 1");
}

TEST_F(FrontendTest, LaunchesWithTheWallboxLayersBrowserOptions) {
  run({});
  ASSERT_EQ(launch_options_.size(), 1u);
  EXPECT_EQ(launch_options_[0], wallbox::browser_options());
}

}  // namespace
}  // namespace ladewart
