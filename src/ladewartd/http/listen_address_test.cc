/*
 * Runs is_loopback over a table of IPv4 and IPv6 addresses, names and the empty string.
 */
#include "ladewartd/http/listen_address.h"

#include <gtest/gtest.h>

namespace ladewartd {
namespace {

TEST(IsLoopback, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true}, {"::1", true},       {"localhost", true},
      {"0.0.0.0", false},   {"::", false},       {"192.168.1.2", false}, {"128.0.0.1", false},
      {"example.org", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace ladewartd
