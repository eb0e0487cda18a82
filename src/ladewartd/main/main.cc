// ladewartd: the wallbox as a small always-on service. One browser stays
// up between requests; each request loads the box's page afresh in it.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/notify.h"
#include "core/signal_watch.h"
#include "ladewartd/http/health_probe.h"
#include "ladewartd/options.h"
#include "ladewartd/service.h"
#include "ladewartd/ops/systemd.h"
#include "wallbox/process_end.h"

namespace {

// Where the signal watch finds the service to stop. The watch exists before
// the service (it must block the signals before any thread starts), so a
// signal may come first: the stop is then done as soon as the service is
// there.
class StopSwitch {
 public:
  void on_signal(int signal) {
    // stop() returns at once; holding the lock meanwhile keeps main from
    // destroying the service under it.
    core::MutexLock lock(mu_);
    if (++signals_ > 1) {
      // A second signal during the clean-up: the caller means it.
      core::die_by_signal(signal);
    }
    if (link_ != nullptr) link_->stopping();
    if (service_ != nullptr) service_->stop();
  }
  // Returns false when a signal came before the service: do not serve.
  bool attach(ladewartd::Service* service, ladewartd::ServiceManagerLink* link) {
    core::MutexLock lock(mu_);
    service_ = service;
    link_ = link;
    return signals_ == 0;
  }

 private:
  core::Mutex mu_;
  ladewartd::Service* service_ GUARDED_BY(mu_) = nullptr;
  ladewartd::ServiceManagerLink* link_ GUARDED_BY(mu_) = nullptr;
  int signals_ GUARDED_BY(mu_) = 0;
};

// The token as a systemd credential (LoadCredential=token:...): systemd
// hands the service a private copy, so the file in /etc stays root's alone.
// The MQTT password likewise (LoadCredential=mqtt-password:...).
std::string credential_file(std::string_view name) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0') return "";
  std::string path = std::string(directory) + "/" + std::string(name);
  return ::access(path.c_str(), F_OK) == 0 ? path : "";
}

// How far past its bound a job may run (a browser that ends slowly, a purge)
// before the watchdog counts the queue as stuck and lets systemd restart the
// service.
constexpr std::chrono::seconds kWedgedMargin{15};

// How long -probe waits for /healthz: the server answers it at once, even
// while a job runs, so a longer wait would only hide a server that hangs.
constexpr std::chrono::seconds kProbeWait{3};

int run(const std::vector<std::string>& args) {
  // systemd's socket, taken out of the environment before any thread (or
  // browser) exists; without one nothing is sent.
  const core::Notifier notifier = core::Notifier::from_environment();
  // StateDirectory=ladewartd in the unit: systemd makes the directory,
  // owned by the dynamic user, and says where in $STATE_DIRECTORY.
  const char* state_directory = std::getenv("STATE_DIRECTORY");
  auto parsed =
      ladewartd::parse_options(args, credential_file("token"), credential_file("mqtt-password"),
                               state_directory != nullptr ? state_directory : "");
  if (!parsed) {
    core::write_all(STDERR_FILENO, parsed.error().diagnostics);
    return parsed.error().exit_status;
  }
  if (parsed->probe) return ladewartd::probe_health(*parsed->probe, kProbeWait) ? 0 : 1;
  core::Result<ladewartd::ServiceSettings> settings =
      ladewartd::service_settings(*parsed, LADEWART_VERSION);
  if (!settings) {
    core::write_all(STDERR_FILENO, settings.error().text() + "\n");
    return 2;
  }

  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // An exception that escapes a thread still ends the browser and removes
  // its profile before the process goes (exit 1, a fatal line).
  wallbox::end_fatally_on_terminate();
  // SIGTERM or SIGINT (and SIGHUP, unless ignored): stop accepting, let the
  // running job finish within its bound, end the browser, exit 0. The watch
  // comes before any other thread, so that every thread inherits its mask.
  StopSwitch stop_switch;
  core::SignalWatch watch({SIGINT, SIGTERM, SIGHUP},
                          [&stop_switch](int signal) { stop_switch.on_signal(signal); });
  // From here no thread waits for standard error (a journal that stalls, a
  // terminal held): lines go through a bounded queue, and what it holds is
  // written out when run() returns, the service's last lines included.
  core::log::Queue log_queue;

  ladewartd::Service service(std::move(*settings), core::Scope::background());
  // A service that cannot listen, or stops listening, must say so and fail:
  // systemd restarts only a service that failed.
  core::Result<int> port = service.bind();
  if (!port) {
    core::log::fatal_line(port.error().text());
    return 1;
  }
  // Ready for systemd once the port answers (serve() starts MQTT right with
  // the server); the watchdog's pings from then on.
  ladewartd::ServiceManagerLink link(
      notifier,
      {[&service](std::chrono::nanoseconds wait) { return service.answers(wait); },
       [&service] { return service.running_deadline(); }},
      kWedgedMargin,
      ladewartd::format_listen_address({parsed->listen.host, *port}));
  core::Status served;
  if (stop_switch.attach(&service, &link)) served = service.serve();
  stop_switch.attach(nullptr, nullptr);
  if (!served) {
    core::log::fatal_line(served.error().text());
    return 1;
  }
  return 0;  // the service's destructor ends the browser and removes its profile
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    // The same end as an exception on another thread: browser ended,
    // profile removed, one fatal line, exit 1.
    wallbox::end_fatally(std::string("internal error: ") + e.what());
  } catch (...) {
    wallbox::end_fatally("internal error: unknown exception");
  }
}
