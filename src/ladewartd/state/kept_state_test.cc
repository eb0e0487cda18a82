/*
 * Drives a KeptState through made-up reads and presses and checks what it answers afterwards: the
 * words and their age, the last error, and whether charging is allowed. Page texts go through
 * page() into record(), and button names go through xpath_of() into pressed(), which knows a
 * button by its xpath. Tests that look at ages take one t0 and pass every later time as an offset
 * from it, so none has to wait. The checks on what a listener was told follow record() directly,
 * so they rely on the listener having run before it returns.
 */
#include "ladewartd/state/kept_state.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "wallbox/commands.h"

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = KeptState::Clock;

// A read job that succeeded with this text. The words are not searched yet, so a text without
// them, such as "loading", is still a successful job here. read_at is wall clock time; the ages
// under test come from the time handed to record().
core::Result<PageRead> page(std::string text) {
  return PageRead{std::move(text), std::chrono::system_clock::now()};
}

// Takes the xpath from the command table, so the tests press by the same strings as the program.
// An unknown name gives an empty string, and so do "status" and "modus", which have no button.
std::string xpath_of(std::string_view command) {
  std::optional<wallbox::Command> found = wallbox::find_command(command);
  return found ? std::string(found->xpath) : "";
}

TEST(KeptState, KeepsTheWordsOfAReadWithBothForAsLongAsAsked) {
  std::vector<WallboxState> told;
  KeptState kept([&told](const std::optional<WallboxState>& state) {
    if (state) told.push_back(*state);
  });
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(kept.fresh(3600s, t0).has_value()) << "nothing kept yet";
  EXPECT_FALSE(kept.age_seconds(t0).has_value());

  kept.record(page("Status: Charging Mode Eco"), t0);
  // 59.5 s is within the limit of 60 s, so the words are answered, with an age of 59; at 61 s they
  // are too old.
  std::optional<KeptState::Fresh> young = kept.fresh(60s, t0 + 59500ms);
  ASSERT_TRUE(young.has_value());
  EXPECT_EQ(young->state.status, "Charging");
  EXPECT_EQ(young->state.modus, "Eco");
  EXPECT_EQ(young->age, 59s) << "whole seconds, rounded down";
  EXPECT_FALSE(kept.fresh(60s, t0 + 61s).has_value());
  // Unlike Fresh::age this is a double, and it asks for no maximum age.
  EXPECT_DOUBLE_EQ(*kept.age_seconds(t0 + 2s), 2.0);
  EXPECT_EQ(kept.last_error(), "");
  // An ASSERT, because told[0] below must not be read from an empty vector.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].status, "Charging");
}

TEST(KeptState, AFailedReadIsTheLastErrorAndLeavesTheWords) {
  struct Case {
    const char* name;
    core::Result<PageRead> read;
    const char* error;
  };
  // The first case has no page at all, the other two have a page that lacks a word. With both
  // words missing the error names the status; a status alone is not enough to replace the kept
  // words.
  const Case cases[] = {
      {"job failed", core::fail(core::Error("the page did not load")), "the page did not load"},
      {"no words", page("loading"), "Fehler: Status konnte nicht ermittelt werden"},
      {"no mode", page("Status: Charging"), "Fehler: Modus konnte nicht ermittelt werden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener counts each call in one of these two: with a state in the first, without one in
    // the second.
    int told = 0;
    int failures_told = 0;
    KeptState kept(
        [&](const std::optional<WallboxState>& state) { ++(state ? told : failures_told); });
    const Clock::time_point t0 = Clock::now();
    kept.record(page("Status: Connected Mode Solar"), t0);
    // Had the bad read moved the time of the words, the age below would be 0 s instead of 10 s.
    kept.record(c.read, t0 + 10s);
    EXPECT_EQ(kept.last_error(), c.error);
    std::optional<KeptState::Fresh> still = kept.fresh(60s, t0 + 10s);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->state.status, "Connected");
    EXPECT_EQ(still->age, 10s) << "the age is that of the words, not of the failed read";
    EXPECT_EQ(told, 1);
    EXPECT_EQ(failures_told, 1) << "MQTT learns of a failed read too";
    // The same words again still count as a good read, which clears the error.
    kept.record(page("Status: Connected Mode Solar"), t0 + 20s);
    EXPECT_EQ(kept.last_error(), "");
  }
}

TEST(KeptState, APressMakesItUnfitUntilTheNextGoodRead) {
  KeptState kept;
  const Clock::time_point t0 = Clock::now();
  kept.record(page("Status: Connected Mode Eco"), t0);
  // Even at age zero and with an hour allowed, the words are withheld, because the press may have
  // changed what the box shows.
  kept.pressed(xpath_of("eco"), true);
  EXPECT_FALSE(kept.fresh(3600s, t0).has_value());
  kept.record(page("loading"), t0 + 1s);
  EXPECT_FALSE(kept.fresh(3600s, t0 + 1s).has_value()) << "a read without words proves nothing";
  kept.record(page("Status: Charging Mode Eco"), t0 + 2s);
  ASSERT_TRUE(kept.fresh(3600s, t0 + 2s).has_value());
  EXPECT_EQ(kept.fresh(3600s, t0 + 2s)->state.status, "Charging");
}

// Replays the steps of each case on a new KeptState, so no case sees the status or the presses of
// another.
TEST(KeptState, ChargingIsAllowedAfterAStartOrOnChargingSeenAndForgottenWithTheCar) {
  // One step: a read of a page ("read:" and its text, or "fail" for a job
  // that failed) or a press ("start", "stop", ...; "!" after it when it
  // failed).
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::optional<bool> allowed;  // afterwards; nothing: unknown
  };
  // The failed presses follow a press of the opposite kind, so a wrong change would show. In the
  // longest case the first read gives true and the stop false; the second "Charging" equals the
  // status seen last and keeps false; "Connected" is a change that decides nothing by itself, but
  // it makes the third "Charging" a change again, which gives true.
  const Case cases[] = {
      {"unknown after a restart", {}, std::nullopt},
      {"unknown while the car only waits", {"read:Connected Mode Eco"}, std::nullopt},
      {"start", {"start"}, true},
      {"stop", {"start", "stop"}, false},
      {"a failed start changes nothing", {"stop", "start!"}, false},
      {"a failed stop changes nothing", {"start", "stop!"}, true},
      {"other buttons change nothing", {"start", "eco", "full", "solar"}, true},
      {"charging seen", {"read:Charging Mode Eco"}, true},
      {"charging seen after a stop", {"stop", "read:Charging Mode Eco"}, true},
      {"a stop while charging", {"read:Charging Mode Eco", "stop"}, false},
      {"connected after a start", {"start", "read:Connected Mode Eco"}, true},
      {"finishing after a start", {"start", "read:Finishing Mode Eco"}, true},
      {"connected after a stop", {"stop", "read:Connected Mode Eco"}, false},
      {"the box's Unknown keeps it", {"stop", "read:Unknown Mode Eco"}, false},
      {"the car left", {"start", "read:NotConnected Mode Eco"}, std::nullopt},
      {"the car left while charging",
       {"read:Charging Mode Eco", "read:NotConnected Mode Eco"},
       std::nullopt},
      {"a failed read keeps it", {"start", "fail"}, true},
      {"a page without words keeps it", {"start", "read:loading"}, true},
      {"NotConnected without a mode is no read", {"start", "read:NotConnected"}, true},
      {"a start after the car left", {"start", "read:NotConnected Mode Eco", "start"}, true},
      // The box's page lags a press: only a change of status says something.
      {"a stop while the page still shows charging",
       {"read:Charging Mode Eco", "stop", "read:Charging Mode Eco"},
       false},
      {"still charging after a failed read",
       {"read:Charging Mode Eco", "stop", "fail", "read:Charging Mode Eco"},
       false},
      {"charging again after the stop took hold",
       {"read:Charging Mode Eco", "stop", "read:Charging Mode Eco", "read:Connected Mode Eco",
        "read:Charging Mode Eco"},
       true},
      {"a start while the page still shows no car",
       {"read:NotConnected Mode Eco", "start", "read:NotConnected Mode Eco"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<bool>> told;
    KeptState kept([&told](const std::optional<WallboxState>& state) {
      if (state) told.push_back(state->charging_allowed);
    });
    for (const std::string& step : c.steps) {
      if (step.starts_with("read:")) {
        // Drops the five characters of "read:"; the rest is the whole page text.
        kept.record(page(step.substr(5)));
      } else if (step == "fail") {
        kept.record(core::fail(core::Error("the page did not load")));
      } else {
        // "start!" is pressed as "start" with went_through false.
        const bool failed = step.ends_with('!');
        kept.pressed(xpath_of(failed ? step.substr(0, step.size() - 1) : step), !failed);
      }
    }
    // Compares optionals, so unknown and false are told apart.
    EXPECT_EQ(kept.charging_allowed(), c.allowed);
    // What a read tells (MQTT, GET /state) is what the kept state says after it.
    if (!c.steps.empty() && c.steps.back().starts_with("read:") && !told.empty()) {
      // Only a last step that is a read can be compared, as a press tells the listener nothing.
      // told stays empty when the page had no words, as with "read:loading".
      EXPECT_EQ(told.back(), c.allowed);
    }
  }
}

TEST(KeptState, TheKeptAnswerCarriesWhetherChargingIsAllowed) {
  KeptState kept;
  const Clock::time_point t0 = Clock::now();
  kept.record(page("Status: Connected Mode Eco"), t0);
  ASSERT_TRUE(kept.fresh(60s, t0).has_value());
  EXPECT_EQ(kept.fresh(60s, t0)->state.charging_allowed, std::nullopt);
  kept.pressed(xpath_of("start"), true);
  // The press hid the kept words, so another read is needed before fresh() answers. Its status is
  // still "Connected", so the true below can only come from the press.
  kept.record(page("Status: Connected Mode Eco"), t0 + 1s);
  ASSERT_TRUE(kept.fresh(60s, t0 + 1s).has_value());
  EXPECT_EQ(kept.fresh(60s, t0 + 1s)->state.charging_allowed, true);
}

}  // namespace
}  // namespace ladewartd
