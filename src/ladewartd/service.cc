#include "ladewartd/service.h"

#include <string>

#include "core/format.h"
#include "core/log.h"
#include "ladewartd/http/access_log.h"
#include "ladewartd/ops/process_memory.h"
#include "wallbox/commands.h"
#include "wallbox/jobs.h"

namespace ladewartd {
namespace {

// The bridge's settings with the service's job bound for its presses.
MqttSettings mqtt_settings(MqttSettings settings, std::chrono::nanoseconds job_timeout) {
  settings.press_bound = job_timeout;
  return settings;
}

ChargingLog::Settings charging_log_settings(const ServiceSettings& settings) {
  ChargingLog::Settings log;
  log.state_dir = settings.state_dir;
  log.history_days = settings.history_days;
  return log;
}

}  // namespace

Service::Service(ServiceSettings settings, core::Scope parent)
    : settings_(std::move(settings)),
      browser_(settings_.box_url, settings_.jobs, std::move(parent), metrics_,
               settings_.browser_limits, settings_.job_timeout),
      kept_([this](const std::optional<WallboxState>& found) { tell_read(found); }),
      mqtt_(settings_.mqtt
                ? std::make_unique<MqttBridge>(
                      mqtt_settings(*settings_.mqtt, settings_.job_timeout),
                      [this](std::string_view command, std::chrono::steady_clock::time_point deadline,
                             std::function<bool()> starting) {
                        return press(command, deadline, std::move(starting));
                      })
                : nullptr),
      charging_log_(charging_log_settings(settings_)),
      events_(settings_.events, [this] { return health(); }),
      queue_(settings_.runner != nullptr ? *settings_.runner : static_cast<JobRunner&>(browser_),
             settings_.idle_close, wallbox::timed_out(settings_.job_timeout),
             [this](const Job& job, const core::Result<PageRead>& result) {
               job_done(job, result);
             }),
      api_(queue_, kept_, metrics_,
           Api::Settings{
               .token = settings_.token,
               .job_timeout = settings_.job_timeout,
               .gauges = [this] { return gauges(); },
               .listen_host = settings_.listen.host,
               .allow_hosts = settings_.allow_hosts,
               .charging_log = &charging_log_,
               .open_events =
                   [this](std::function<bool()> client_present) {
                     return events_.open(std::move(client_present));
                   },
               .sessions = settings_.sessions,
               .login_throttle = settings_.login_throttle,
               .diagnostics = [this] { return diagnostics_document(); },
           }),
      server_(settings_.limits, handlers(Door::kApi)) {
  if (settings_.ingress_listen) {
    // Only the proxy gets in, and the page it shows in Home Assistant's
    // frame may be framed by that origin.
    ingress_ = std::make_unique<HttpServer>(
        settings_.limits, handlers(Door::kIngress),
        HttpDoor{.only_peer = settings_.ingress_peer, .frame_options = "SAMEORIGIN"});
  }
  // MQTT first, as it was told of every read before the others heard of
  // any change.
  if (mqtt_) observers_.push_back(mqtt_.get());
  observers_.push_back(&charging_log_);
  observers_.push_back(&events_);
}

Service::~Service() {
  stop();
  // The server goes first (no more requests, every handler returned), then
  // MQTT (no more presses; its last word is "offline"), then the queue joins
  // its worker, which closes the browser.
  if (ingress_) ingress_->stop();
  server_.stop();
  if (mqtt_) mqtt_->stop();
}

core::Result<int> Service::bind() {
  core::Result<int> port = server_.bind(settings_.listen);
  if (!port || !ingress_) return port;
  core::Result<int> ingress = ingress_->bind(*settings_.ingress_listen);
  if (!ingress) return core::fail(ingress.error());
  ingress_port_ = *ingress;
  return port;
}

core::Status Service::serve() {
  {
    core::MutexLock lock(stop_mu_);
    if (stop_requested_) return {};
  }
  if (core::Status started = server_.start(); !started) return started;
  if (ingress_) {
    if (core::Status started = ingress_->start(); !started) return started;
  }
  // The broker may be down or far: the bridge connects on its own thread
  // and HTTP serves meanwhile.
  if (mqtt_) mqtt_->start();
  std::jthread refresher;
  if (settings_.refresh > std::chrono::nanoseconds::zero()) {
    refresher = std::jthread([this](std::stop_token stop) { refresh_loop(stop); });
  }
  std::jthread stream_watch([this](std::stop_token stop) { watch_for_streams(stop); });
  {
    core::MutexLock lock(stop_mu_);
    stop_cv_.wait(lock.unique(), [this] {
      stop_mu_.assert_held();
      return stop_requested_;
    });
  }
  refresher = {};  // asks it to stop and joins it: no read is queued after this
  stream_watch = {};
  // The streams have ended in stop(), each with a clean end of its body;
  // the server's stop then waits for none of them.
  // Closes the listening socket, lets the requests being answered finish
  // (the running job within its bound, the waiting ones have had their 503
  // from the queue's stop), then closes every connection, slow ones
  // included.
  // The queue has stopped, so at most one request runs a job, behind
  // either listener: one after the other, the two drains take no longer
  // than that job. (A request arriving meanwhile at the other gets 503.)
  server_.stop(settings_.job_timeout + std::chrono::seconds(5));
  if (ingress_) ingress_->stop(settings_.job_timeout + std::chrono::seconds(5));
  if (mqtt_) mqtt_->stop();
  return {};
}

core::Status Service::press(std::string_view command,
                            std::chrono::steady_clock::time_point deadline,
                            std::function<bool()> starting) {
  std::optional<wallbox::Command> found = wallbox::find_command(command);
  if (!found || found->kind != wallbox::CommandKind::kButton) {
    return core::fail("unknown command \"" + std::string(command) + "\"");
  }
  return queue_.press(std::string(found->xpath), deadline, std::move(starting), Route::kMqtt);
}

void Service::job_done(const Job& job, const core::Result<PageRead>& result) {
  const JobRunner& runner =
      settings_.runner != nullptr ? *settings_.runner : static_cast<const JobRunner&>(browser_);
  page_record_.job_done(job, result, runner.last_report());
  // A picture is for a person to look at: it tells the kept state nothing.
  if (job.kind == JobKind::kPicture) return;
  if (job.kind == JobKind::kRead) {
    kept_.record(result);
    tell_observers(job, result);
    return;
  }
  kept_.pressed(job.xpath, result.has_value());
  tell_observers(job, result);
  // Whoever follows the state (MQTT, a dashboard asking with max_age) should
  // see what the press did at once, not a refresh later. Skipped when more
  // jobs wait: a read follows them anyway. MQTT commands waiting for their
  // turn count as well: they are not in the queue yet (the bridge presses
  // one at a time), and a read started now would take the time their
  // deadline leaves them, with a stalled box all of it.
  if ((settings_.refresh > std::chrono::nanoseconds::zero() || mqtt_) &&
      (!mqtt_ || mqtt_->presses_waiting() == 0)) {
    queue_.read_if_idle(std::chrono::steady_clock::now() + settings_.job_timeout);
  }
}

void Service::tell_read(const std::optional<WallboxState>& found) {
  for (ServiceObserver* observer : observers_) observer->read(found);
}

HttpHandlers Service::handlers(Door door) {
  return HttpHandlers{
      .admit = [this, door](const HttpRequest& request) { return api_.admit(request, door); },
      .answer = [this, door](const HttpRequest& request) { return api_.handle(request, door); },
      .done =
          [this, door](const HttpRequest& request, int status, std::chrono::nanoseconds took) {
            request_done(request, status, took, door);
          },
  };
}

void Service::request_done(const HttpRequest& request, int status, std::chrono::nanoseconds took,
                           Door door) {
  metrics_.count_request(request.method, Api::path_label(request.path), status);
  std::string line = access_line(request, status, took);
  // Home Assistant has authenticated the user and says who it is: a press
  // from its sidebar is then known by name, not only as its proxy's
  // address. The name is the user's own text.
  if (door == Door::kIngress && !request.remote_user.empty()) {
    line += " user " + core::quote_cut(request.remote_user, 64);
  }
  core::log::access(line);
}

Metrics::Gauges Service::gauges() {
  Metrics::Gauges gauges;
  gauges.browser_resident_bytes = browser_.browser_resident_bytes();
  gauges.browser_proportional_bytes = browser_.browser_proportional_bytes();
  gauges.service_resident_bytes = resident_bytes_of_self();
  gauges.presses_abandoned = queue_.abandoned_presses();
  gauges.state_age_seconds = kept_.age_seconds();
  gauges.charging_allowed = kept_.charging_allowed();
  if (mqtt_) {
    gauges.mqtt = Metrics::Gauges::Mqtt{
        .connected = mqtt_->connected(),
        .published = mqtt_->messages_published(),
        .received = mqtt_->messages_received(),
        .presses_expired = mqtt_->presses_expired(),
    };
  }
  gauges.charging_log = Metrics::Gauges::ChargingLogFigures{
      .on = charging_log_.on(),
      .dropped = charging_log_.dropped(),
  };
  gauges.process = figures_of_self();
  gauges.event_streams = events_.streams();
  gauges.event_streams_dropped = events_.streams_dropped();
  return gauges;
}

void Service::tell_observers(const Job& job, const core::Result<PageRead>& result) {
  if (observers_.empty()) return;
  if (job.kind == JobKind::kPress) {
    PressRecord press;
    press.button = std::string(wallbox::button_name(job.xpath));
    press.route = job.route;
    press.went_through = result.has_value();
    if (!result) press.error = result.error().text();
    press.at = std::chrono::system_clock::now();
    for (ServiceObserver* observer : observers_) observer->pressed(press);
  }
  StateSnapshot now = kept_.snapshot();
  if (now == last_told_) return;
  last_told_ = now;
  for (ServiceObserver* observer : observers_) observer->state_changed(now);
}

void Service::refresh_loop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // A refresh due while a job runs or waits is skipped, not queued: the
    // job's own read keeps the state, and a slow box never builds a backlog.
    queue_.read_if_idle(std::chrono::steady_clock::now() + settings_.job_timeout);
    wake.wait_for(lock, stop, settings_.refresh, [] { return false; });
  }
}

ServiceHealth Service::health() const {
  ServiceHealth health;
  health.browser_warm = browser_.warm();
  if (mqtt_) health.mqtt = mqtt_->connected() ? "connected" : "disconnected";
  return health;
}

void Service::watch_for_streams(std::stop_token stop) {
  // The health is looked at this often while a stream is open: a browser
  // started or closed, a broker lost or found, shows within it.
  constexpr std::chrono::seconds kHealthLook{5};
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  auto since_read = std::chrono::nanoseconds::zero();
  while (events_.wait_for_streams(stop)) {
    const auto step = std::min<std::chrono::nanoseconds>(kHealthLook, settings_.events_refresh);
    wake.wait_for(lock, stop, step, [] { return false; });
    if (stop.stop_requested()) return;
    events_.health_may_have_changed();
    since_read += step;
    if (since_read < settings_.events_refresh) continue;
    since_read = std::chrono::nanoseconds::zero();
    // With a refresh set, its own schedule keeps the state; skipped, not
    // queued, while a job runs or waits (as the refresh is).
    if (settings_.refresh == std::chrono::nanoseconds::zero() && events_.streams() > 0) {
      queue_.read_if_idle(std::chrono::steady_clock::now() + settings_.job_timeout);
    }
  }
}

void Service::stop() {
  // First the queue: the handlers waiting for a job get their 503 (the
  // running job still finishes), so the server's threads can all end.
  queue_.stop();
  // The streams end, and a new one is told the service is shutting down.
  events_.stop();
  {
    core::MutexLock lock(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
}

}  // namespace ladewartd
