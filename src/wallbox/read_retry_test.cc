/*
 * Checks the retry rule alone, then the loop that applies it. The loop runs on scripted results
 * instead of page loads. Each loop test checks the result returned and the number of reads made.
 */
#include "wallbox/read_retry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace wallbox {
namespace {

TEST(AfterRead, RetriesUpToTheLimitThenGivesUp) {
  EXPECT_EQ(after_read(true, 0), ReadStep::kFound);
  EXPECT_EQ(after_read(true, kMaxRetries), ReadStep::kFound);
  for (int retries = 0; retries < kMaxRetries; ++retries) {
    SCOPED_TRACE(retries);
    EXPECT_EQ(after_read(false, retries), ReadStep::kRetry);
  }
  EXPECT_EQ(after_read(false, kMaxRetries), ReadStep::kGiveUp);
}

// A read that returns the scripted texts in order and counts its calls.
struct ScriptedRead {
  std::vector<core::Result<std::string>> script;
  int calls = 0;
  // at() throws once the script runs out, so a read too many fails the test.
  core::Result<std::string> operator()() { return script.at(static_cast<std::size_t>(calls++)); }
};

bool has_word(const std::string& text) { return text == "Charging"; }

TEST(ReadWithRetries, StopsAtTheFirstTextWithTheWord) {
  ScriptedRead read{{std::string("loading"), std::string("Charging"), std::string("never")}};
  // std::ref, because the loop takes its reader by value and would count the calls in a copy.
  core::Result<std::string> result = read_with_retries(std::ref(read), has_word);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "Charging");
  EXPECT_EQ(read.calls, 2);
}

TEST(ReadWithRetries, GivesUpAfterTheLastRetryWithTheLastText) {
  ScriptedRead read;
  // One text more than the reads allowed, so an extra read shows in the count instead of throwing.
  for (int i = 0; i <= kMaxRetries + 1; ++i) {
    read.script.emplace_back("loading " + std::to_string(i));
  }
  core::Result<std::string> result = read_with_retries(std::ref(read), has_word);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "loading " + std::to_string(kMaxRetries));
  EXPECT_EQ(read.calls, 1 + kMaxRetries);
}

TEST(ReadWithRetries, AnErrorEndsTheReadsAsItIs) {
  // The word after the error would come back if errors were retried.
  ScriptedRead read{
      {std::string("loading"), core::fail("page load error timeout"), std::string("Charging")}};
  core::Result<std::string> result = read_with_retries(std::ref(read), has_word);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "page load error timeout");
  EXPECT_EQ(read.calls, 2);
}

}  // namespace
}  // namespace wallbox
