// The soak: many ordinary runs against one box, two at a time as a sensor
// and a switch of a home automation start them. Every status read gives a
// status word, every press lands exactly once, no run leaves anything.
//
// LADEWART_SOAK_RUNS sets the number of runs (default 10, a short run for
// every test run and CI); the long soak is
//   LADEWART_SOAK_RUNS=60 ctest --test-dir build -L soak --output-on-failure

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/leftovers.h"
#include "tests/support/process_runner.h"
#include "wallbox_sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 10;
const std::string kConfirmationEnd = "\nKommando wurde gesendet\n";

int soak_runs() {
  const char* text = std::getenv("LADEWART_SOAK_RUNS");
  if (text == nullptr || *text == '\0') return kDefaultRuns;
  int runs = std::atoi(text);
  return runs > 0 ? runs : kDefaultRuns;
}

struct SoakRun {
  std::string command;
  support::ProcessResult result;
  std::vector<std::string> left_in_tmp;
  std::vector<std::string> processes_left;
};

SoakRun run_ladewart(const std::string& host, const std::string& command) {
  support::TempDir tmp("ladewart-soak");
  support::ProcessOptions options;
  options.environment = {"TMPDIR=" + tmp.path()};
  SoakRun run;
  run.command = command;
  run.result = support::run_process(LADEWART_EXECUTABLE,
                                    {"Ladewart", "-host", host, "-wallbox", command}, options);
  run.left_in_tmp = tmp.entries();
  run.processes_left = support::processes_mentioning(tmp.path());
  support::kill_processes_mentioning(tmp.path());
  return run;
}

bool is_status_word(const std::string& out) {
  for (const char* word : {"Charging", "NotConnected", "Connected", "Finishing"}) {
    if (out == word) return true;
  }
  return false;
}

TEST(Soak, StatusAndStartRunsTwoAtATimeAreRightAndLeaveNothing) {
  const int runs = soak_runs();
  wallbox_sim::Simulator sim;
  ASSERT_TRUE(sim.start());
  int done = 0;
  int starts = 0;
  int leftovers = 0;
  int failures = 0;
  const auto began = Clock::now();
  while (done < runs) {
    // A pair: one read and one press, in either order of starting. An odd
    // count ends with a single read.
    std::vector<std::string> commands = {(done / 2) % 2 == 0 ? "status" : "start"};
    if (done + 1 < runs) commands.push_back(commands[0] == "status" ? "start" : "status");
    std::vector<std::future<SoakRun>> pending;
    for (const std::string& command : commands) {
      pending.push_back(std::async(std::launch::async, [&sim, command] {
        return run_ladewart(sim.host_port(), command);
      }));
    }
    for (auto& p : pending) {
      SoakRun run = p.get();
      SCOPED_TRACE("run " + std::to_string(done) + ": " + run.command);
      ++done;
      bool right = run.result.exit_status == 0 && run.result.err.empty();
      if (run.command == "status") {
        right = right && is_status_word(run.result.out);
      } else {
        right = right && run.result.out.ends_with(kConfirmationEnd);
        ++starts;
      }
      EXPECT_TRUE(right) << "exit " << run.result.exit_status << " signal " << run.result.signal
                         << ", out: " << run.result.out << ", err: " << run.result.err;
      EXPECT_TRUE(run.left_in_tmp.empty()) << ::testing::PrintToString(run.left_in_tmp);
      EXPECT_TRUE(run.processes_left.empty()) << ::testing::PrintToString(run.processes_left);
      if (!right) ++failures;
      if (!run.left_in_tmp.empty() || !run.processes_left.empty()) ++leftovers;
    }
    // A press reaches the box a moment after the run that made it ended; a
    // second one for the same run would show up as a count ahead of the
    // runs.
    EXPECT_TRUE(sim.wait_for_presses("Start Charging", starts, Clock::now() + 10s));
    EXPECT_EQ(sim.presses("Start Charging"), starts) << "after " << done << " runs";
  }
  for (const auto& [label, count] : sim.all_presses()) {
    EXPECT_EQ(count, label == "Start Charging" ? starts : 0) << label;
  }
  std::cout << "soak: " << done << " runs (" << starts << " presses) in "
            << std::chrono::duration<double>(Clock::now() - began).count()
            << " s, failed: " << failures << ", left something: " << leftovers << "\n";
}

}  // namespace
