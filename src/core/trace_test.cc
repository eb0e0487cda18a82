#include "core/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace core::trace {
namespace {

TEST(TraceTest, FormatsOneLinePerPhase) {
  struct Case {
    const char* name;
    double ms;
    std::string phase;
    std::string want;
  } cases[] = {
      {"whole", 412.24, "endpoint line read", "412.2 endpoint line read\n"},
      {"zero", 0, "browser started", "0.0 browser started\n"},
      {"large", 1234567.06, "exit", "1234567.1 exit\n"},
      // A phase too long for one line is cut, and the line still ends.
      {"cut", 5, std::string(300, 'x'), "5.0 " + std::string(122, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[128];
    EXPECT_EQ(std::string(format_phase(buffer, c.ms, c.phase)), c.want);
  }
}

}  // namespace
}  // namespace core::trace
