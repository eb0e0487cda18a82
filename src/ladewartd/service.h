#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/scope.h"
#include "ladewartd/api/api.h"
#include "ladewartd/diagnostics/page_record.h"
#include "ladewartd/history/charging_log.h"
#include "ladewartd/events/event_hub.h"
#include "ladewartd/http/http_server.h"
#include "ladewartd/jobs/job_queue.h"
#include "ladewartd/state/kept_state.h"
#include "ladewartd/ops/metrics.h"
#include "ladewartd/mqtt/mqtt_bridge.h"
#include "ladewartd/options.h"
#include "ladewartd/state/observer.h"
#include "ladewartd/jobs/warm_browser.h"
#include "wallbox/jobs.h"

namespace ladewartd {

// How much of the page's text the service takes from the browser, in UTF-16
// code units (at most three bytes each): the box's page is a few KiB with its
// words near the top, and a page of many megabytes (a broken or hostile box)
// must not make the service hold them.
inline constexpr std::size_t kPageTextUnits = 128 * 1024;

// How the service is put together; service_settings() (options.h) fills it
// from the options.
struct ServiceSettings {
  std::string box_url;                     // "http://HOST/wallbox"
  // The fields the options feed default to the options' defaults (each
  // written once, in Options), so that a test's service is the program's.
  ListenAddress listen = Options{}.listen;  // port 0: the system picks one
  std::string token;                       // empty: none needed
  std::vector<std::string> allow_hosts;    // names accepted as Host besides loopback and listen
  // The ingress listener (Door::kIngress) for Home Assistant's proxy at
  // ingress_peer (a numeric address) alone; none when not set.
  std::optional<ListenAddress> ingress_listen;
  std::string ingress_peer;
  HttpLimits limits;  // of each listener
  std::chrono::nanoseconds idle_close = Options{}.idle_close;
  std::chrono::nanoseconds job_timeout{std::chrono::seconds(30)};
  // How often the page is read for the kept state while serving; zero: only
  // when asked (the reads of clients still keep it).
  std::chrono::nanoseconds refresh = Options{}.refresh;
  // The MQTT broker to publish to and take presses from; none: no MQTT.
  std::optional<MqttSettings> mqtt;
  WarmBrowser::Limits browser_limits;
  // The charging log's directory (DIR/charging-log.sqlite3); empty: the log
  // is kept in memory while the service runs.
  std::string state_dir;
  int history_days = Options{}.history_days;  // how long the charging log keeps its rows
  EventHub::Settings events;
  // While a live-event stream is open and no refresh is set, the page is
  // read this often, so that an open page stays current.
  std::chrono::nanoseconds events_refresh{std::chrono::minutes(1)};
  Sessions::Settings sessions;
  LoginThrottle::Settings login_throttle;
  std::string version;  // the program's, for GET /diagnostics
  // The options as given, defaults filled in, for GET /diagnostics: a
  // secret only as set or not set, an address without its user and
  // password (service_settings() fills it from the option rows).
  std::vector<OptionValue> options_in_force;
  // Tests: the jobs run here instead of in the warm browser. Must outlive
  // the service.
  JobRunner* runner = nullptr;
  wallbox::Jobs jobs;  // wallbox::browser_jobs(kPageTextUnits) in the program
};

// The whole service: the HTTP server on top of the API, the job queue, the
// kept state, the warm browser and, when set, the MQTT bridge. Every read
// feeds the kept state (and MQTT); with a refresh set, serve() also reads on
// that schedule. With a refresh or MQTT, every press is followed by a read,
// so that the state shows what it did at once. One line per request goes to standard error (client
// address, method, path, status, milliseconds, and behind Home Assistant's
// ingress the user it names), through the logger's access line, which a
// stalled standard error cannot hold up.
//
// bind() and serve() belong to one thread (main's); stop() may be called
// from any thread, also before serve(), and returns at once. The
// destructor waits for the running job, closes the browser and removes its
// profile.
//
// The service's threads: what each does, who owns it, and who joins it.
//
//   main          main/main.cc: parses the options, builds the service,
//                 runs serve() until stop(); everything below is joined
//                 before run() returns.
//   signal watch  core::SignalWatch, owned by main's run(): turns SIGTERM,
//                 SIGINT and SIGHUP into stop(); joined when run() returns.
//   log writer    core::log::Queue, owned by main's run(): writes the
//                 queued lines to standard error; ended and drained last.
//   systemd       ServiceManagerLink (ops/systemd.h), owned by main's run():
//                 READY, the watchdog's pings, STATUS; joined by its
//                 destructor.
//   connections   libmicrohttpd's, a thread per connection, started by
//                 HttpServer (http/): they run the API's admit() and
//                 handle() and may block on a job; HttpServer::stop() waits
//                 for them. Its request-time watch is a thread of its own,
//                 joined by stop().
//   job worker    JobQueue (jobs/), owned by the service: runs every job in
//                 the browser, writes the kept state and tells the
//                 observers; joined by JobQueue::stop() / its destructor.
//   browser       the DevTools connection's reader and router (browser/),
//                 owned by WarmBrowser; ended when it closes the browser.
//   MQTT          MqttBridge (mqtt/), when set: its network thread and its
//                 press thread; joined by MqttBridge::stop().
//   log writer    ChargingLog (history/): writes the charging log's rows;
//   (SQLite)      joined by its destructor, after the job worker's.
//   refresh       refresh_loop() and watch_for_streams() below: started by
//                 serve(), joined by it before it returns.
//
// The live-event streams (events/) have no thread of their own: the
// connection threads write them.
class Service {
 public:
  // `parent`: the scope the browser scopes are opened under.
  Service(ServiceSettings settings, core::Scope parent);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening sockets; the API listener's port.
  core::Result<int> bind();
  // The ingress listener's port once bound; nothing without one.
  std::optional<int> ingress_port() const { return ingress_port_; }
  // Serves until stop(); then closes every connection and waits for the
  // requests in progress to be answered (the running job finishes, the
  // waiting ones fail with 503). An error when serving could not start.
  core::Status serve();
  // Stops accepting and ends serve(). Harmless twice.
  void stop();

  Metrics& metrics() { return metrics_; }
  // Requests waiting for their job or running it. Any thread.
  int jobs_waiting() const { return queue_.callers_waiting(); }
  // For the service manager's watchdog: whether the HTTP server answers a
  // probe, and the deadline of the job running now. Any thread.
  bool answers(std::chrono::nanoseconds wait) { return server_.probe(wait); }
  std::optional<std::chrono::steady_clock::time_point> running_deadline() const {
    return queue_.running_deadline();
  }
  // Adds a consumer of the state's changes and of the presses; before
  // serve(). It must outlive the service's queue.
  void add_observer(ServiceObserver* observer) { observers_.push_back(observer); }
  // Live-event streams open now. Any thread.
  std::size_t event_streams() { return events_.streams(); }

 private:
  const ServiceSettings settings_;
  // Declared in the order they are needed; destroyed in reverse: the server
  // (no more requests) before the queue (joins the worker, closes the
  // browser) before the browser runner it uses.
  Metrics metrics_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  WarmBrowser browser_;
  // What the jobs saw of the page; written by the queue's worker.
  PageRecord page_record_;
  KeptState kept_;
  // Before the queue: the queue's worker tells it of every read, so it must
  // exist before the worker starts and outlive it.
  std::unique_ptr<MqttBridge> mqtt_;
  // Before the queue, for the same reason: an observer, told by the
  // worker. Its own writer is joined when it goes, after the queue's.
  ChargingLog charging_log_;
  // Told by the queue's worker; only the worker touches last_told_. The
  // event hub is one of them; its streams are the server's connections,
  // all ended before the server's stop returns.
  EventHub events_;
  std::vector<ServiceObserver*> observers_;
  StateSnapshot last_told_;
  JobQueue queue_;
  Api api_;
  HttpServer server_;
  std::unique_ptr<HttpServer> ingress_;  // null without an ingress listener
  std::optional<int> ingress_port_;      // set by bind()

  // An MQTT press: one button through the queue, not started after
  // `deadline` (the job bound from the command's arrival); `starting` is
  // told just before it starts.
  core::Status press(std::string_view command, std::chrono::steady_clock::time_point deadline,
                     std::function<bool()> starting);
  // The queue's worker, after each job that ran.
  void job_done(const Job& job, const core::Result<PageRead>& result);
  // Tells the observers of a read the kept state has recorded (the kept
  // state's listener, on the worker).
  void tell_read(const std::optional<WallboxState>& found);
  // Tells the observers of the press (if `job` was one) and of the kept
  // state, when it changed.
  void tell_observers(const Job& job, const core::Result<PageRead>& result);
  // Reads on the refresh schedule until `stop`; never piles reads up.
  void refresh_loop(std::stop_token stop);
  // While event streams are open: tells them when the browser or MQTT
  // changed, and without a refresh reads every events_refresh.
  void watch_for_streams(std::stop_token stop);
  ServiceHealth health() const;
  // The document of GET /diagnostics (service_diagnostics.cc): what the
  // service runs with and what it saw, every secret only as set or not.
  // Connection threads.
  std::string diagnostics_document();
  // The server's handler after each reply: counted in the metrics, one
  // line in the access log. Connection threads.
  void request_done(const HttpRequest& request, int status, std::chrono::nanoseconds took,
                    Door door);
  // The figures /metrics reads at the moment it renders. Connection threads.
  Metrics::Gauges gauges();
  // The server's handlers for the API on `door`.
  HttpHandlers handlers(Door door);

  core::Mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ GUARDED_BY(stop_mu_) = false;
};

}  // namespace ladewartd
