#pragma once

#include "wallbox/commands.h"

namespace wallbox {

// The read of the box's words as both front ends make it: a page that shows
// no known word yet is loaded again, from a fresh load, up to kMaxRetries
// more times; then the caller gives up with its "no word" answer.

// What follows a read whose text has been searched for the words.
enum class ReadStep {
  kFound,   // the words are there: answer with them
  kRetry,   // none yet, and a retry is left: load the page again
  kGiveUp,  // none after the last retry: the "no word" answer
};

// `found`: whether the read found what the caller looks for; `retries`:
// how many reads were retried before this one.
constexpr ReadStep after_read(bool found, int retries) {
  if (found) return ReadStep::kFound;
  return retries < kMaxRetries ? ReadStep::kRetry : ReadStep::kGiveUp;
}

// Reads until after_read() says other than kRetry, for a caller whose read
// is one call: `read()` loads the page afresh and returns an expected value
// (an error ends the reads at once and is returned as it is); `found(value)`
// searches it. Returns the last read's value, whether found or not (the
// caller answers "no word" for one whose search fails).
template <typename Read, typename Found>
auto read_with_retries(Read read, Found found) -> decltype(read()) {
  for (int retries = 0;; ++retries) {
    auto value = read();
    if (!value || after_read(found(*value), retries) != ReadStep::kRetry) return value;
  }
}

}  // namespace wallbox
