#include "ladewartd/ops/metrics.h"

#include <cstdio>

namespace ladewartd {
namespace {

std::string number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

void header(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

std::string_view Metrics::method_label(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == known) return known;
  }
  return "other";
}

void Metrics::count_request(std::string_view method, std::string_view path, int status) {
  core::MutexLock lock(mu_);
  ++requests_[{std::string(method_label(method)), std::string(path), status}];
}

void Metrics::observe_job(std::string_view kind, bool ok, std::chrono::duration<double> seconds) {
  const double s = seconds.count();
  core::MutexLock lock(mu_);
  Histogram& h = jobs_[{std::string(kind), ok ? "ok" : "error"}];
  for (std::size_t i = 0; i < kJobBuckets.size(); ++i) {
    if (s <= kJobBuckets[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += s;
}

void Metrics::count_browser_start() {
  core::MutexLock lock(mu_);
  ++browser_starts_;
}

void Metrics::count_login_failure() {
  core::MutexLock lock(mu_);
  ++login_failures_;
}

std::string Metrics::render(const Gauges& gauges) const {
  core::MutexLock lock(mu_);
  std::string out;
  header(out, "ladewartd_requests_total", "counter",
         "HTTP requests by method, path and status code (\"none\": closed without a reply).");
  for (const auto& [key, count] : requests_) {
    const auto& [method, path, code] = key;
    // A request closed before any reply (the client went, a limit cut it, the
    // service stopped) has no status code; 0 would read as one.
    const std::string code_label = code == 0 ? "none" : std::to_string(code);
    out += "ladewartd_requests_total{method=\"" + method + "\",path=\"" + path + "\",code=\"" +
           code_label + "\"} " + std::to_string(count) + '\n';
  }
  header(out, "ladewartd_job_duration_seconds", "histogram",
         "Time of one browser job (page load and read or press).");
  for (const auto& [key, h] : jobs_) {
    const std::string labels = "kind=\"" + key.first + "\",result=\"" + key.second + "\"";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kJobBuckets.size(); ++i) {
      cumulative += h.buckets[i];
      out += "ladewartd_job_duration_seconds_bucket{" + labels + ",le=\"" +
             number(kJobBuckets[i]) + "\"} " + std::to_string(cumulative) + '\n';
    }
    out += "ladewartd_job_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} " +
           std::to_string(h.count) + '\n';
    out += "ladewartd_job_duration_seconds_sum{" + labels + "} " + number(h.sum) + '\n';
    out += "ladewartd_job_duration_seconds_count{" + labels + "} " + std::to_string(h.count) +
           '\n';
  }
  header(out, "ladewartd_browser_starts_total", "counter", "Browsers started.");
  out += "ladewartd_browser_starts_total " + std::to_string(browser_starts_) + '\n';
  header(out, "ladewartd_browser_resident_bytes", "gauge",
         "Resident memory of the browser's processes, summed (0 while none runs).");
  out += "ladewartd_browser_resident_bytes " + std::to_string(gauges.browser_resident_bytes) +
         '\n';
  header(out, "ladewartd_browser_proportional_bytes", "gauge",
         "Proportional memory (Pss) of the browser's processes, summed: what the browser "
         "really holds (0 while none runs).");
  out += "ladewartd_browser_proportional_bytes " +
         std::to_string(gauges.browser_proportional_bytes) + '\n';
  header(out, "ladewartd_service_resident_bytes", "gauge", "Resident memory of the service.");
  out += "ladewartd_service_resident_bytes " + std::to_string(gauges.service_resident_bytes) +
         '\n';
  header(out, "ladewartd_presses_abandoned_total", "counter",
         "Presses not made because their caller had gone before they could start.");
  out += "ladewartd_presses_abandoned_total " + std::to_string(gauges.presses_abandoned) + '\n';
  if (gauges.charging_log) {
    header(out, "ladewartd_charging_log_up", "gauge",
           "1 while the charging log writes; 0 while a fault of its file keeps it off.");
    out += std::string("ladewartd_charging_log_up ") + (gauges.charging_log->on ? "1" : "0") + '\n';
    header(out, "ladewartd_charging_log_dropped_total", "counter",
           "Records the charging log did not write: its queue was full, or it was off.");
    out += "ladewartd_charging_log_dropped_total " + std::to_string(gauges.charging_log->dropped) +
           '\n';
  }
  header(out, "ladewartd_login_failures_total", "counter",
         "Wrong credentials: a token at POST /login, an Authorization header, a session cookie.");
  out += "ladewartd_login_failures_total " + std::to_string(login_failures_) + '\n';
  header(out, "ladewartd_event_streams", "gauge", "GET /events streams open now.");
  out += "ladewartd_event_streams " + std::to_string(gauges.event_streams) + '\n';
  header(out, "ladewartd_event_streams_dropped_total", "counter",
         "Event streams ended because their client did not take the events in time.");
  out += "ladewartd_event_streams_dropped_total " + std::to_string(gauges.event_streams_dropped) +
         '\n';
  if (gauges.state_age_seconds) {
    header(out, "ladewartd_state_age_seconds", "gauge",
           "Seconds since the kept state of the wallbox was read.");
    out += "ladewartd_state_age_seconds " + number(*gauges.state_age_seconds) + '\n';
  }
  if (gauges.charging_allowed) {
    header(out, "ladewartd_charging_allowed", "gauge",
           "1 while charging is allowed (a start, or the box charging), 0 after a stop; "
           "absent while unknown.");
    out +=
        std::string("ladewartd_charging_allowed ") + (*gauges.charging_allowed ? "1" : "0") + '\n';
  }
  if (gauges.mqtt) {
    header(out, "ladewartd_mqtt_connected", "gauge", "1 while the MQTT broker is connected.");
    out += std::string("ladewartd_mqtt_connected ") + (gauges.mqtt->connected ? "1" : "0") + '\n';
    header(out, "ladewartd_mqtt_messages_published_total", "counter",
           "MQTT messages handed to the broker connection.");
    out += "ladewartd_mqtt_messages_published_total " + std::to_string(gauges.mqtt->published) +
           '\n';
    header(out, "ladewartd_mqtt_messages_received_total", "counter",
           "MQTT messages received on the service's topics, dropped ones included.");
    out += "ladewartd_mqtt_messages_received_total " + std::to_string(gauges.mqtt->received) +
           '\n';
    header(out, "ladewartd_mqtt_presses_expired_total", "counter",
           "MQTT commands dropped unpressed because the job bound from their arrival had passed.");
    out += "ladewartd_mqtt_presses_expired_total " +
           std::to_string(gauges.mqtt->presses_expired) + '\n';
  }

  const ProcessFigures& p = gauges.process;
  header(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  out += "process_cpu_seconds_total " + number(p.cpu_seconds) + '\n';
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += "process_resident_memory_bytes " + std::to_string(p.resident_bytes) + '\n';
  header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out += "process_virtual_memory_bytes " + std::to_string(p.virtual_bytes) + '\n';
  header(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  out += "process_start_time_seconds " + number(p.start_time_seconds) + '\n';
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += "process_open_fds " + std::to_string(p.open_fds) + '\n';
  header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out += "process_max_fds " + std::to_string(p.max_fds) + '\n';
  return out;
}

}  // namespace ladewartd
