/*
 * Runs a table of chunk sequences through EndpointScanner and checks the endpoint or, where none
 * is expected, the failure text. Each string plays the part of one read, so the rows decide where
 * lines are split, without a descriptor or a browser.
 */
#include "browser/launch/output_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace browser::launch {
namespace {

TEST(EndpointScanner, FindsTheEndpointOrCollectsTheOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> endpoint;  // else the failure text applies
    std::string failure;
  };
  const Case cases[] = {
      {"noise, empty line, endpoint with carriage return",
       {"[WARNING] something odd\n\nDevTools listening on ws://127.0.0.1:4711/devtools/browser/x\r\n"},
       "ws://127.0.0.1:4711/devtools/browser/x", ""},
      {"endpoint split over many reads",
       {"Dev", "Tools listening on ", " ws://h:1/a\t", "\n", "after\n"}, "ws://h:1/a", ""},
      {"launcher wrapper line first",
       {"/usr/bin/chromium: 9: [: 1 2: unexpected operator\nDevTools listening on ws://x\n"},
       "ws://x", ""},
      {"two complete lines and then the end",
       {"first\n", "second\n"}, std::nullopt, "chrome failed to start:\nfirst\nsecond\n"},
      {"an unfinished last line is left out",
       {"done\nhalf"}, std::nullopt, "chrome failed to start:\ndone\n"},
      {"an endpoint line without line feed is not an endpoint",
       {"DevTools listening on ws://x"}, std::nullopt, "chrome failed to start:\n"},
      {"the prefix is case-sensitive and must start the line",
       {"devtools listening on ws://x\n", " DevTools listening on ws://y\n"}, std::nullopt,
       "chrome failed to start:\ndevtools listening on ws://x\n DevTools listening on ws://y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scanner for each row, since partial and collected lines persist between calls to feed.
    EndpointScanner scanner;
    std::optional<std::string> endpoint;
    for (const std::string& chunk : c.chunks) {
      endpoint = scanner.feed(chunk);
      // Stops as read_endpoint does; otherwise the "after" chunk would overwrite the endpoint with
      // nullopt.
      if (endpoint) break;
    }
    EXPECT_EQ(endpoint, c.endpoint);
    if (!c.endpoint) {
      EXPECT_EQ(scanner.failure().text(), c.failure);
    }
  }
}

}  // namespace
}  // namespace browser::launch
