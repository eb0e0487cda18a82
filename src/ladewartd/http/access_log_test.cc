/*
 * Compares whole lines from access_line() with a table of requests, so escaping, cutting and the
 * time's format are checked together.
 */
#include "ladewartd/http/access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

TEST(AccessLine, ShowsTheRequestAndNoClientCanForgeALine) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string expected;
  };
  // The cut counts raw bytes before escaping. After '/' and 198 letters, the two-byte character
  // fills bytes 199 and 200, so a cut at 200 would split it and moves back to 199. Literals are
  // broken after some hex escapes because the digits that follow would be read as part of them.
  const Case cases[] = {
      {"plain", "GET", "/status", "127.0.0.1 GET /status 200 12ms"},
      {"line feed in the path", "GET", "/x\n127.0.0.1 POST /start 200 1ms",
       "127.0.0.1 GET /x\\n127.0.0.1 POST /start 200 1ms 200 12ms"},
      {"control characters", "G\rT", std::string("/a\0b\x7f", 5),
       "127.0.0.1 G\\rT /a\\x00b\\x7f 200 12ms"},
      {"a C1 control (CSI)", "GET", "/x\xc2\x9b" "31mred",
       "127.0.0.1 GET /x\\u009b31mred 200 12ms"},
      {"a bidirectional override", "GET", "/\xe2\x80\xae" "txt.exe",
       "127.0.0.1 GET /\\u202etxt.exe 200 12ms"},
      {"a byte that is no UTF-8", "GET", "/\x9b" "31m", "127.0.0.1 GET /\\x9b31m 200 12ms"},
      {"the cut keeps a character whole", "GET", "/" + std::string(198, 'a') + "\xc3\xa4z",
       "127.0.0.1 GET /" + std::string(198, 'a') + "... 200 12ms"},
      {"long path cut", "GET", "/" + std::string(300, 'a'),
       "127.0.0.1 GET /" + std::string(199, 'a') + "... 200 12ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.client = "127.0.0.1";
    request.method = c.method;
    request.path = c.path;
    // 12,700 microseconds show as 12ms, since the cast to milliseconds drops the fraction.
    EXPECT_EQ(access_line(request, 200, 12'700us), c.expected);
  }
}

}  // namespace
}  // namespace ladewartd
