#include "ladewart/jobs/jobs.h"

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "browser/actions/actions.h"
#include "core/log.h"

namespace ladewart::jobs {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kViewportWidth = 5;
constexpr std::int64_t kViewportHeight = 5;
constexpr std::chrono::milliseconds kSettlePause{300};

// Seconds as the message shows them: "30s", "2.5s".
std::string seconds_text(std::chrono::nanoseconds d) {
  double seconds = std::chrono::duration<double>(d).count();
  char buf[32];
  if (seconds == std::floor(seconds)) {
    std::snprintf(buf, sizeof buf, "%.0fs", seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%gs", seconds);
  }
  return buf;
}

// Watches one job against its bound on a thread of its own: the job's own
// waits have no time-out (they end only when the page answers or the scope
// ends), so the bound cannot be left to them. Reaching the bound ends the
// process from this thread; the job's thread is then left where it waits.
class JobWatch {
 public:
  explicit JobWatch(std::chrono::nanoseconds bound)
      : bound_(bound), thread_([this](std::stop_token) { watch(); }) {}

  // Stops the watch. Blocks for good when the bound has already passed: the
  // watch thread is ending the process then.
  ~JobWatch() {
    std::unique_lock lock(mu_);
    done_ = true;
    cv_.notify_all();
    if (timed_out_) cv_.wait(lock, [] { return false; });
    lock.unlock();
    thread_.join();
  }

  void set_doing(std::string doing) {
    std::lock_guard lock(mu_);
    doing_ = std::move(doing);
  }

 private:
  void watch() {
    std::string doing;
    {
      std::unique_lock lock(mu_);
      auto deadline = std::chrono::steady_clock::now() + bound_;
      if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
      timed_out_ = true;
      doing = doing_;
    }
    fatal_exit("job timed out after " + seconds_text(bound_) + " while " + doing);
  }

  const std::chrono::nanoseconds bound_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;       // guarded by mu_
  bool timed_out_ = false;  // guarded by mu_
  std::string doing_ = "starting the browser and opening its page";  // guarded by mu_
  std::jthread thread_;     // last: started after everything it uses exists
};

}  // namespace

std::chrono::nanoseconds job_timeout() {
  const char* text = std::getenv(kJobTimeoutVariable);
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end != nullptr && *end == '\0' && std::isfinite(seconds) && seconds > 0 &&
        seconds < 1e6) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(seconds));
    }
  }
  return kDefaultJobTimeout;
}

void Send_Command(const core::Scope& ctx, const std::string& command, const std::string& url) {
  namespace actions = browser::actions;
  // Built afresh for every call: a job keeps nothing between calls.
  std::vector<Step> steps = {
      {"loading " + url, actions::load_page(url)},
      {"setting the viewport", actions::set_viewport(kViewportWidth, kViewportHeight)},
      {"pausing after the load", actions::pause(kSettlePause)},
      {"waiting for the button " + command, actions::click_element(command)},
  };
  do_job(ctx, steps);
}

std::string Read_Data(const core::Scope& ctx, const std::string& url) {
  namespace actions = browser::actions;
  std::string page_text;
  std::vector<Step> steps = {
      {"loading " + url, actions::load_page(url)},
      {"setting the viewport", actions::set_viewport(kViewportWidth, kViewportHeight)},
      {"pausing after the load", actions::pause(kSettlePause)},
      {"reading the text of the page", actions::read_text("body", &page_text)},
  };
  do_job(ctx, steps);
  // Read only now: the last step wrote it while the browser tasks ran.
  return page_text;
}

void do_job(const core::Scope& ctx, const std::vector<Step>& steps) {
  core::Status result;
  {
    JobWatch watch(job_timeout());
    browser::session::TaskList tasks = {[&](const core::Scope& scope) -> core::Status {
      for (const Step& step : steps) {
        watch.set_doing(step.doing);
        core::Status status = step.action(scope);
        if (!status) return status;
      }
      return {};
    }};
    result = browser::session::run_task_list(ctx, tasks);
  }
  if (!result) fatal_exit(result.error().text());
}

namespace {

// Taken by whoever ends the process early (a failed job, the job bound, a
// signal); the others wait for the exit.
std::mutex exiting;

}  // namespace

void end_browsers_on_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    exiting.lock();
    browser::session::end_all_page_scopes(kCleanupBound);
    // Die by the signal itself, so the caller sees what it asked for.
    std::signal(received, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, received);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    std::raise(received);
    std::_Exit(128 + received);
  }).detach();
}

void fatal_exit(std::string_view text) {
  // Several threads may get here at once (the job, its watch, a signal); the
  // first one does the work, the others wait for the exit.
  exiting.lock();
  browser::session::end_all_page_scopes(kCleanupBound);
  core::log::fatal_line(text);
  std::_Exit(1);
}

}  // namespace ladewart::jobs
