#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/scope.h"
#include "ladewartd/api.h"
#include "ladewartd/job_queue.h"
#include "ladewartd/metrics.h"
#include "ladewartd/options.h"
#include "ladewartd/warm_browser.h"
#include "wallbox/jobs.h"

namespace httplib {
class Server;
}

namespace ladewartd {

// How the service is put together; main fills it from the options.
struct ServiceSettings {
  std::string box_url;                     // "http://HOST/wallbox"
  ListenAddress listen{"127.0.0.1", 8468};  // port 0: the system picks one
  std::string token;                       // empty: none needed
  std::chrono::nanoseconds idle_close{std::chrono::minutes(10)};
  std::chrono::nanoseconds job_timeout{std::chrono::seconds(30)};
  WarmBrowser::Limits browser_limits;
  wallbox::Jobs jobs;                      // wallbox::browser_jobs() in the program
};

// The whole service: the HTTP server on top of the API, the job queue and
// the warm browser. One line per request goes to standard error (method,
// path, status, milliseconds).
//
// bind() and serve() belong to one thread (main's); stop() may be called
// from any thread, also before serve(). The destructor waits for the
// running job, closes the browser and removes its profile.
class Service {
 public:
  // `parent`: the scope the browser scopes are opened under.
  Service(ServiceSettings settings, core::Scope parent);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the listening socket; the port it got.
  core::Result<int> bind();
  // Serves until stop(); then waits for the requests in progress to be
  // answered (the running job finishes, the waiting ones fail with 503).
  void serve();
  // Stops accepting and ends serve(). Harmless twice.
  void stop();

  Metrics& metrics() { return metrics_; }

 private:
  const ServiceSettings settings_;
  // Declared in the order they are needed; destroyed in reverse: the server
  // (no more requests) before the queue (joins the worker, closes the
  // browser) before the browser runner it uses.
  Metrics metrics_;
  WarmBrowser browser_;
  JobQueue queue_;
  Api api_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> serving_{false};  // serve() has been entered and not yet returned
};

// The size limit of a request body; the API takes none, so anything more
// than a few bytes is a client mistake or an attack.
inline constexpr std::size_t kMaxBodyBytes = 1024;

}  // namespace ladewartd
