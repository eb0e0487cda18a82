// ladewartd: the wallbox as a small always-on service. One browser stays
// up between requests; each request loads the box's page afresh in it.

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ladewart/jobs/jobs.h"
#include "ladewart/output.h"
#include "ladewartd/options.h"
#include "ladewartd/service.h"
#include "ladewartd/token.h"

namespace {

// The signals that end the service cleanly; one the caller set to be
// ignored stays ignored.
std::vector<int> shutdown_signals() {
  std::vector<int> taken;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    taken.push_back(s);
  }
  return taken;
}

// Takes the shutdown signals on a thread of its own (they are blocked in
// every thread, so no handler runs in the middle of anything): the first
// stops the service, which then ends as after any stop; a second one during
// that clean-up ends the process at once by that signal. Detached on
// purpose: it waits for that second signal until the process exits.
void stop_on_signals(ladewartd::Service& service, const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  std::thread([&service, set] {
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    service.stop();
    while (sigwait(&set, &received) != 0) {
    }
    std::signal(received, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, received);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    std::raise(received);
    std::_Exit(128 + received);
  }).detach();
}

int run(const std::vector<std::string>& args) {
  auto parsed = ladewartd::parse_options(args);
  if (!parsed) {
    ladewart::write_err(parsed.error().diagnostics);
    return parsed.error().exit_status;
  }
  ladewartd::ServiceSettings settings;
  settings.box_url = "http://" + parsed->host + "/wallbox";
  settings.listen = parsed->listen;
  settings.idle_close = parsed->idle_close;
  settings.job_timeout = ladewart::jobs::job_timeout();
  settings.jobs = ladewartd::ladewart_jobs();
  if (!parsed->token_file.empty()) {
    core::Result<std::string> token = ladewartd::read_token_file(parsed->token_file);
    if (!token) {
      ladewart::write_err(token.error().text() + "\n");
      return 2;
    }
    settings.token = *token;
  }

  // Before any thread exists, so that every thread inherits the mask.
  std::vector<int> signals = shutdown_signals();
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : signals) sigaddset(&blocked, s);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  ladewartd::Service service(std::move(settings), core::Scope::background());
  core::Result<int> port = service.bind();
  if (!port) {
    core::log::error(port.error().text());
    return 1;
  }
  stop_on_signals(service, signals);
  service.serve();
  return 0;  // the service's destructor ends the browser and removes its profile
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    core::log::fatal_line(std::string("internal error: ") + e.what());
  } catch (...) {
    core::log::fatal_line("internal error");
  }
  return 1;
}
