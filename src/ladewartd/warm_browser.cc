#include "ladewartd/warm_browser.h"

#include <utility>

#include "browser/session/session.h"
#include "ladewartd/process_memory.h"
#include "wallbox/environment.h"

namespace ladewartd {

WarmBrowser::WarmBrowser(std::string url, wallbox::Jobs jobs, core::Scope parent, Metrics& metrics,
                         Limits limits, std::chrono::nanoseconds job_timeout)
    : url_(std::move(url)),
      jobs_(std::move(jobs)),
      job_timeout_(job_timeout),
      parent_(std::move(parent)),
      metrics_(metrics),
      limits_(limits) {}

WarmBrowser::~WarmBrowser() { close(); }

bool WarmBrowser::needs_restart() const {
  // The browser died (or was ended). Its page scope ends when the
  // connection drops, which may come a moment after the death; the process
  // table knows at once.
  if (page_scope_->ended()) return true;
  if (browser_pid_ != 0 && !process_running(browser_pid_)) return true;
  // After a failed job the browser may be anywhere: mid-navigation when the
  // job's deadline cut it short, or half brought up when the deadline came
  // during the start. A fresh browser is the one state known to be good.
  if (last_job_failed_) return true;
  if (jobs_in_browser_ >= limits_.max_jobs) return true;
  return browser_proportional_bytes() > limits_.memory_limit;
}

void WarmBrowser::open() {
  wallbox::BrowserEnvironment environment = wallbox::make_browser_environment();
  // The wallbox's options, and the debugging pipe instead of a TCP port
  // that every local user could reach for as long as we run.
  std::vector<wallbox::BrowserOption> options = wallbox::browser_options();
  options.push_back(wallbox::BrowserFlag{"remote-debugging-pipe", true});
  auto [browser_scope, close_browser_scope] = environment.open_browser_scope(parent_, options);
  auto [page_scope, close_page_scope] = environment.open_page_scope(browser_scope);
  page_scope_ = std::move(page_scope);
  close_page_scope_ = std::move(close_page_scope);
  close_browser_scope_ = std::move(close_browser_scope);
  jobs_in_browser_ = 0;
  last_job_failed_ = false;
}

void WarmBrowser::close() {
  if (!page_scope_) return;
  browser_pid_ = 0;
  // The page scope first: it ends the browser and waits until it is gone and
  // its profile removed; the browser scope then has nothing left to wait for.
  close_page_scope_();
  close_browser_scope_();
  page_scope_.reset();
  close_page_scope_ = nullptr;
  close_browser_scope_ = nullptr;
}

void WarmBrowser::note_browser_pid() {
  auto state = page_scope_->find<browser::session::PageScopeState>();
  pid_t pid = 0;
  if (state) {
    std::lock_guard lock(state->mu);
    if (state->browser) pid = state->browser->pid;
  }
  if (pid != 0 && browser_pid_.exchange(pid) != pid) metrics_.count_browser_start();
}

core::Result<std::string> WarmBrowser::run(const Job& job,
                                           std::chrono::steady_clock::time_point deadline) {
  if (page_scope_ && needs_restart()) close();
  if (!page_scope_) open();

  const auto started = std::chrono::steady_clock::now();
  // The deadline ends only this child: the page scope, and with it the
  // browser, stays up for the next job unless the failure asks for a restart.
  const core::Scope job_scope =
      page_scope_->child_with_deadline(deadline, wallbox::timed_out(job_timeout_));
  core::Result<std::string> result;
  if (job.kind == JobKind::kRead) {
    result = jobs_.read_data(job_scope, url_);
  } else {
    core::Status pressed = jobs_.send_command(job_scope, job.xpath, url_);
    if (!pressed) result = core::fail(pressed.error());
  }
  job_scope.end();
  // The page scope ends with "context canceled" when the browser dies under
  // the job; for the caller that is a browser failure like any other, not
  // the service going away.
  if (!result && result.error().kind() == core::ErrorKind::kCanceled) {
    result = core::fail(core::Error(result.error().text()));
  }
  ++jobs_in_browser_;
  last_job_failed_ = !result.has_value();
  note_browser_pid();
  metrics_.observe_job(job.kind == JobKind::kRead ? "read" : "press", result.has_value(),
                       std::chrono::steady_clock::now() - started);
  return result;
}

std::uint64_t WarmBrowser::browser_resident_bytes() const {
  return resident_bytes_of_group(browser_pid_.load());
}

std::uint64_t WarmBrowser::browser_proportional_bytes() const {
  return proportional_bytes_of_group(browser_pid_.load());
}

}  // namespace ladewartd
