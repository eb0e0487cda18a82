/*
 * Feeds counters and a gauge snapshot into Metrics, renders the Prometheus text and searches it
 * for exact lines. Counts and job durations accumulate in the Metrics object, while gauge values
 * belong to the caller and reach the text only through the argument of render(). Each line is
 * searched for by itself, so the tests do not fix the order of the output.
 */
#include "ladewartd/ops/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace ladewartd {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, ShowRequestsJobsAndMemory) {
  Metrics metrics;
  // Two equal label sets must merge into one series with the value 2.
  metrics.count_request("GET", "/status", 200);
  metrics.count_request("GET", "/status", 200);
  metrics.count_request("HEAD", "/status", 405);
  metrics.count_request("POST", "/start", 504);
  // A method outside the known ones is shown as "other", so a client inventing methods cannot add
  // series; the path is already "other" when passed in.
  metrics.count_request("BREW", "other", 404);
  // Status 0 becomes code="none", not code="0".
  metrics.count_request("GET", "/state", 0);
  // Buckets are cumulative: 0.6 s leaves le="0.5" at 0 and counts in both le="0.75" and le="+Inf".
  metrics.observe_job("read", true, 0.6s);
  metrics.count_browser_start();
  Metrics::Gauges gauges;
  gauges.browser_resident_bytes = 200 << 20;
  gauges.browser_proportional_bytes = 90 << 20;
  gauges.service_resident_bytes = 9 << 20;
  gauges.presses_abandoned = 3;
  gauges.charging_log = Metrics::Gauges::ChargingLogFigures{false, 7};
  // The half second checks that a ten-digit value keeps its fraction and is not shortened to an
  // exponent form.
  gauges.process.start_time_seconds = 1700000000.5;
  gauges.process.max_fds = 4096;
  const std::string text = metrics.render(gauges);
  for (const char* line : {
           "ladewartd_requests_total{method=\"GET\",path=\"/status\",code=\"200\"} 2\n",
           "ladewartd_requests_total{method=\"HEAD\",path=\"/status\",code=\"405\"} 1\n",
           "ladewartd_requests_total{method=\"POST\",path=\"/start\",code=\"504\"} 1\n",
           "ladewartd_requests_total{method=\"other\",path=\"other\",code=\"404\"} 1\n",
           "ladewartd_requests_total{method=\"GET\",path=\"/state\",code=\"none\"} 1\n",
           "ladewartd_presses_abandoned_total 3\n",
           "ladewartd_charging_log_up 0\n",
           "ladewartd_charging_log_dropped_total 7\n",
           "process_start_time_seconds 1700000000.5\n",
           "process_max_fds 4096\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "ladewartd_job_duration_seconds_bucket{kind=\"read\",result=\"ok\",le=\"0.5\"} 0\n",
           "ladewartd_job_duration_seconds_bucket{kind=\"read\",result=\"ok\",le=\"0.75\"} 1\n",
           "ladewartd_job_duration_seconds_bucket{kind=\"read\",result=\"ok\",le=\"+Inf\"} 1\n",
           "ladewartd_job_duration_seconds_count{kind=\"read\",result=\"ok\"} 1\n",
           "ladewartd_browser_starts_total 1\n",
           "ladewartd_browser_resident_bytes 209715200\n",
           "ladewartd_browser_proportional_bytes 94371840\n",
           "ladewartd_service_resident_bytes 9437184\n",
           "# TYPE ladewartd_job_duration_seconds histogram\n",
       }) {
    // The newline ending each expected text pins the whole value: a count of 1 does not match 10.
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

TEST(Metrics, ChargingAllowedIsOneOrZeroAndAbsentWhileUnknown) {
  const std::pair<std::optional<bool>, const char*> cases[] = {
      {true, "ladewartd_charging_allowed 1\n"},
      {false, "ladewartd_charging_allowed 0\n"},
      {std::nullopt, ""},
  };
  for (const auto& [allowed, line] : cases) {
    Metrics::Gauges gauges;
    gauges.charging_allowed = allowed;
    const std::string text = Metrics().render(gauges);
    SCOPED_TRACE(text);
    if (*line != '\0') {
      // The leading newline demands that the sample starts a line of its own.
      EXPECT_NE(text.find(std::string("\n") + line), std::string::npos);
      EXPECT_NE(text.find("# TYPE ladewartd_charging_allowed gauge\n"), std::string::npos);
    } else {
      // Searching for the bare name also rules out a TYPE line without a sample.
      EXPECT_EQ(text.find("ladewartd_charging_allowed"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ladewartd
