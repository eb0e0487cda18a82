/*
 * Takes a KeptState through sequences of reads and presses and checks what it still answers
 * afterwards. page() turns a line of page text into a successful PageRead, and record() has to
 * find both words in it. Each test takes one start instant and passes offsets of it to record(),
 * fresh() and age_seconds(), so ages come out exact and nothing sleeps. A listener that counts or
 * collects its calls shows which reads were good.
 */
#include "ladewartd/kept_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace ladewartd {
namespace {

using namespace std::chrono_literals;
using Clock = KeptState::Clock;

core::Result<PageRead> page(std::string text) {
  return PageRead{std::move(text), std::chrono::system_clock::now()};
}

TEST(KeptState, KeepsTheWordsOfAReadWithBothForAsLongAsAsked) {
  std::vector<WallboxState> told;
  KeptState kept([&told](const WallboxState& state) { told.push_back(state); });
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(kept.fresh(3600s, t0).has_value()) << "nothing kept yet";
  EXPECT_FALSE(kept.age_seconds(t0).has_value());

  kept.record(page("Status: Charging Mode Eco"), t0);
  // 59.5 s is within the 60 s asked for and is given as 59; at 61 s the same words are too old.
  std::optional<KeptState::Fresh> young = kept.fresh(60s, t0 + 59500ms);
  ASSERT_TRUE(young.has_value());
  EXPECT_EQ(young->state.status, "Charging");
  EXPECT_EQ(young->state.modus, "Eco");
  EXPECT_EQ(young->age, 59s) << "whole seconds, rounded down";
  EXPECT_FALSE(kept.fresh(60s, t0 + 61s).has_value());
  EXPECT_DOUBLE_EQ(*kept.age_seconds(t0 + 2s), 2.0);
  EXPECT_EQ(kept.last_error(), "");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].status, "Charging");
}

TEST(KeptState, AFailedReadIsTheLastErrorAndLeavesTheWords) {
  struct Case {
    const char* name;
    core::Result<PageRead> read;
    const char* error;
  };
  const Case cases[] = {
      {"job failed", core::fail(core::Error("the page did not load")), "the page did not load"},
      {"no words", page("loading"), "Fehler: Status konnte nicht ermittelt werden"},
      {"no mode", page("Status: Charging"), "Fehler: Modus konnte nicht ermittelt werden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int told = 0;
    KeptState kept([&told](const WallboxState&) { ++told; });
    const Clock::time_point t0 = Clock::now();
    kept.record(page("Status: Connected Mode Solar"), t0);
    // Ten seconds after the good read: had this one moved the time of the words, the age below
    // would be 0 instead of 10.
    kept.record(c.read, t0 + 10s);
    EXPECT_EQ(kept.last_error(), c.error);
    std::optional<KeptState::Fresh> still = kept.fresh(60s, t0 + 10s);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->state.status, "Connected");
    EXPECT_EQ(still->age, 10s) << "the age is that of the words, not of the failed read";
    EXPECT_EQ(told, 1);
    kept.record(page("Status: Connected Mode Solar"), t0 + 20s);
    EXPECT_EQ(kept.last_error(), "");
  }
}

TEST(KeptState, APressMakesItUnfitUntilTheNextGoodRead) {
  KeptState kept;
  const Clock::time_point t0 = Clock::now();
  kept.record(page("Status: Connected Mode Eco"), t0);
  kept.pressed();
  EXPECT_FALSE(kept.fresh(3600s, t0).has_value());
  // The press stays in force after a page without words, since only a read that finds both lifts
  // it.
  kept.record(page("loading"), t0 + 1s);
  EXPECT_FALSE(kept.fresh(3600s, t0 + 1s).has_value()) << "a read without words proves nothing";
  kept.record(page("Status: Charging Mode Eco"), t0 + 2s);
  ASSERT_TRUE(kept.fresh(3600s, t0 + 2s).has_value());
  EXPECT_EQ(kept.fresh(3600s, t0 + 2s)->state.status, "Charging");
}

}  // namespace
}  // namespace ladewartd
