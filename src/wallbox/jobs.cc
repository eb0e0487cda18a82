#include "wallbox/jobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "browser/actions/actions.h"

namespace wallbox {
namespace {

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

}  // namespace

Jobs browser_jobs(std::size_t max_text_units) {
  Jobs jobs;
  jobs.send_command = Send_Command;
  jobs.read_data = [max_text_units](const core::Scope& ctx, const std::string& url) {
    return Read_Data(ctx, url, max_text_units);
  };
  return jobs;
}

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

core::Error timed_out(std::chrono::nanoseconds bound) {
  return core::Error("job timed out after " + seconds_text(bound),
                     core::ErrorKind::kDeadlineExceeded);
}

core::Status Send_Command(const core::Scope& ctx, const std::string& command,
                          const std::string& url) {
  namespace actions = browser::actions;
  // Built afresh for every call: a job keeps nothing between calls.
  std::vector<Step> steps = {
      {"loading " + url, actions::load_page(url)},
      {"setting the viewport", actions::set_viewport(kViewportWidth, kViewportHeight)},
      {"pausing after the load", actions::pause(kSettlePause)},
      {"waiting for the button " + command, actions::click_element(command)},
  };
  return do_job(ctx, steps);
}

core::Result<std::string> Read_Data(const core::Scope& ctx, const std::string& url,
                                    std::size_t max_text_units) {
  namespace actions = browser::actions;
  std::string page_text;
  std::vector<Step> steps = {
      {"loading " + url, actions::load_page(url)},
      {"setting the viewport", actions::set_viewport(kViewportWidth, kViewportHeight)},
      {"pausing after the load", actions::pause(kSettlePause)},
      {"reading the text of the page", actions::read_text("body", &page_text, max_text_units)},
  };
  core::Status done = do_job(ctx, steps);
  if (!done) return core::fail(done.error());
  // Read only now: the last step wrote it while the browser tasks ran.
  return page_text;
}

core::Status do_job(const core::Scope& ctx, const std::vector<Step>& steps) {
  // Until the first step runs, the run is bringing the browser up.
  const std::string* doing = nullptr;
  browser::session::TaskList tasks = {[&](const core::Scope& scope) -> core::Status {
    for (const Step& step : steps) {
      doing = &step.doing;
      core::Status status = step.action(scope);
      if (!status) return status;
    }
    return {};
  }};
  core::Status result = browser::session::run_task_list(ctx, tasks);
  if (result || !ctx.ended()) return result;
  // Only the end of the run's own bound is reworded (a deadline inside a
  // step, such as the 10 s of the dial, keeps its text). The bound's own
  // reason, not the error's text: a step cut short may have wrapped it
  // ("could not dial ...: job timed out ..."), and the caller must read
  // plainly that the time ran out and where.
  const core::Error bound = ctx.reason();
  if (bound.kind() != core::ErrorKind::kDeadlineExceeded) return result;
  const std::string while_doing =
      doing != nullptr ? *doing : std::string("starting the browser and opening its page");
  return core::fail(
      core::Error(bound.text() + " while " + while_doing, core::ErrorKind::kDeadlineExceeded));
}

}  // namespace wallbox
