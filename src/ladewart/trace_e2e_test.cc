// The phase trace end to end: the built program against the simulator, with
// and without LADEWART_TRACE.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "wallbox_sim/simulator.h"

namespace ladewart {
namespace {

struct TraceLine {
  // The -1 lies below the 0 that the test starts comparing from, so a line without a readable time
  // fails the order check by itself.
  double ms = -1;
  std::string phase;
};

// "<ms> <phase>" lines; a line of another shape comes back with ms -1.
std::vector<TraceLine> trace_lines(const std::string& err) {
  std::vector<TraceLine> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    TraceLine parsed;
    std::size_t blank = line.find(' ');
    char* end = nullptr;
    double ms = std::strtod(line.c_str(), &end);
    // The number must end exactly at the first blank. "12.5 read done" gives 12.5 and "read done",
    // while "12ms read" stops at the "m" and keeps -1.
    if (blank != std::string::npos && end == line.c_str() + blank) parsed.ms = ms;
    // A line without a blank is kept whole as the phase, so a failing check shows its text.
    parsed.phase = blank == std::string::npos ? line : line.substr(blank + 1);
    lines.push_back(parsed);
  }
  return lines;
}

support::ProcessResult run_ladewart(const std::string& host, const std::string& command,
                                    bool traced) {
  std::vector<std::string> environment;
  if (traced) environment.push_back("LADEWART_TRACE=1");
  return support::run_process(LADEWART_EXECUTABLE,
                              {"Ladewart", "-host", host, "-wallbox", command}, false,
                              environment);
}

TEST(TraceE2eTest, PhasesAppearInOrderAndStandardOutputStaysTheSame) {
  struct Case {
    const char* command;
    const char* last_action;
  } cases[] = {{"status", "read done"}, {"start", "click done"}};
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    support::ProcessResult plain = run_ladewart(sim.host_port(), c.command, false);
    support::ProcessResult traced = run_ladewart(sim.host_port(), c.command, true);
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    ASSERT_EQ(traced.exit_status, 0) << traced.err;
    EXPECT_EQ(plain.err, "");
    // Tracing may add lines to standard error only; what the user reads must match the untraced
    // run byte for byte.
    EXPECT_EQ(traced.out, plain.out);

    const std::vector<std::string> want = {
        "browser started", "endpoint line read", "WebSocket open",   "attached",
        "start-up commands done", "navigation sent", "load event",  "pause done",
        "element found",   c.last_action,        "browser ended",    "helpers ended",
        "profile removed",
    };
    std::vector<TraceLine> lines = trace_lines(traced.err);
    // Thirteen phases and the exit line make fourteen. This has to be an ASSERT, because
    // lines.back() below needs a line to be there.
    ASSERT_EQ(lines.size(), want.size() + 1) << traced.err;
    double previous = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i].phase);
      // Equal times pass, since two phases may fall on the same printed value.
      EXPECT_GE(lines[i].ms, previous);
      previous = lines[i].ms;
      // The last line has no entry in want; its figures vary, so only its prefix and field names
      // are checked after the loop.
      if (i < want.size()) {
        EXPECT_EQ(lines[i].phase, want[i]);
      }
    }
    // The exit line: the process's own CPU time and peak memory.
    const std::string& exit = lines.back().phase;
    EXPECT_EQ(exit.rfind("exit cpu_ms=", 0), 0u) << exit;
    for (const char* field : {" user_ms=", " sys_ms=", " peak_kib="}) {
      EXPECT_NE(exit.find(field), std::string::npos) << field;
    }
  }
}

}  // namespace
}  // namespace ladewart
