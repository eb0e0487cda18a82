#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/mutex.h"
#include "ladewartd/ops/process_memory.h"

namespace ladewartd {

// The service's counters, rendered in the Prometheus text format for
// GET /metrics. Safe from any thread.
class Metrics {
 public:
  // Upper bounds of the job duration histogram, in seconds. A warm read
  // takes the load plus the 300 ms pause; a cold one adds the browser start.
  static constexpr std::array<double, 8> kJobBuckets = {0.25, 0.5, 0.75, 1, 2, 5, 10, 30};

  // `path` is one of the API's paths or "other", `method` is labelled as
  // method_label() says (the label set stays small whatever clients send).
  // `status` 0: closed without a reply, shown as code="none".
  void count_request(std::string_view method, std::string_view path, int status);
  // The usual methods as they are, anything else "other".
  static std::string_view method_label(std::string_view method);
  // `kind` is "read" or "press"; `ok` false for a failed job.
  void observe_job(std::string_view kind, bool ok, std::chrono::duration<double> seconds);
  void count_browser_start();
  // A wrong credential: a wrong token at POST /login, an Authorization
  // header that is not the token, a session cookie unknown or expired.
  void count_login_failure();

  // Values read at the moment of rendering.
  struct Gauges {
    std::uint64_t browser_resident_bytes = 0;      // 0 while no browser runs
    std::uint64_t browser_proportional_bytes = 0;  // Pss; 0 while no browser runs
    std::uint64_t service_resident_bytes = 0;
    std::uint64_t presses_abandoned = 0;       // a counter kept by the job queue
    std::optional<double> state_age_seconds;   // of the kept state; nothing while none is kept
    std::optional<bool> charging_allowed;      // as the kept state says; nothing while unknown
    // MQTT, when the service speaks it (otherwise these series are left out).
    struct Mqtt {
      bool connected = false;
      std::uint64_t published = 0;
      std::uint64_t received = 0;
      std::uint64_t presses_expired = 0;  // commands dropped unpressed at their deadline
    };
    std::optional<Mqtt> mqtt;
    // The charging log (the service always has one).
    struct ChargingLogFigures {
      bool on = true;            // false: off after a fault of its file
      std::uint64_t dropped = 0;  // records not written (queue full, or off)
    };
    std::optional<ChargingLogFigures> charging_log;
    std::uint64_t event_streams = 0;           // GET /events streams open now
    std::uint64_t event_streams_dropped = 0;   // a counter: ended for not keeping up
    ProcessFigures process;                    // the standard process_* figures
  };
  std::string render(const Gauges& gauges) const;

 private:
  struct Histogram {
    std::array<std::uint64_t, kJobBuckets.size()> buckets{};  // not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };

  mutable core::Mutex mu_;
  // method, path, code
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> requests_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, Histogram> jobs_ GUARDED_BY(mu_);  // kind, result
  std::uint64_t browser_starts_ GUARDED_BY(mu_) = 0;
  std::uint64_t login_failures_ GUARDED_BY(mu_) = 0;
};

}  // namespace ladewartd
