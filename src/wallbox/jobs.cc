#include "wallbox/jobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "browser/actions/actions.h"
#include "browser/actions/screenshot.h"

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

// The look at the page as a step that never fails its job: a page that
// trips it up (a script that replaced what the look calls) must not cost
// the read its text or the press its click. Its error goes to `error`.
browser::session::Action look_step(std::string* look, std::string* error) {
  return [action = browser::actions::call_function("body", look_function(), look),
          error](const core::Scope& scope) -> core::Status {
    core::Status looked = action(scope);
    if (!looked) *error = looked.error().text();
    return {};
  };
}

void note_look(const std::string& look, PageReport& report) {
  core::Status read = read_look(look, report);
  if (!read) report.look_error = read.error().text();
}

}  // namespace

Jobs browser_jobs(std::size_t max_text_units) {
  Jobs jobs;
  jobs.send_command = [](const core::Scope& ctx, const std::string& command,
                         const std::string& url) { return Send_Command(ctx, command, url); };
  jobs.read_data = [max_text_units](const core::Scope& ctx, const std::string& url) {
    return Read_Data(ctx, url, max_text_units);
  };
  jobs.read_seen = [max_text_units](const core::Scope& ctx, const std::string& url,
                                    PageReport& report) {
    return Read_Data(ctx, url, max_text_units, &report);
  };
  jobs.send_seen = [](const core::Scope& ctx, const std::string& command, const std::string& url,
                      PageReport& report) { return Send_Command(ctx, command, url, &report); };
  jobs.picture = [](const core::Scope& ctx, const std::string& url, PageReport& report) {
    return Page_Picture(ctx, url, &report);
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
                          const std::string& url, PageReport* report) {
  namespace actions = browser::actions;
  // Built afresh for every call: a job keeps nothing between calls.
  std::vector<Step> steps = {
      {"load", "loading " + url, actions::load_page(url)},
      {"viewport", "setting the viewport", actions::set_viewport(kViewportWidth, kViewportHeight)},
      {"pause", "pausing after the load", actions::pause(kSettlePause)},
  };
  // Before the click, which waits for its button until the deadline: the
  // look says whether the button was there to be found.
  std::string look;
  if (report != nullptr) {
    steps.push_back({"look", "looking at the page", look_step(&look, &report->look_error)});
  }
  steps.push_back({"click", "waiting for the button " + command, actions::click_element(command)});
  core::Status done = do_job(ctx, steps, report != nullptr ? &report->phases : nullptr);
  if (report != nullptr && !look.empty()) note_look(look, *report);
  return done;
}

core::Result<std::string> Read_Data(const core::Scope& ctx, const std::string& url,
                                    std::size_t max_text_units, PageReport* report) {
  namespace actions = browser::actions;
  std::string page_text;
  std::vector<Step> steps = {
      {"load", "loading " + url, actions::load_page(url)},
      {"viewport", "setting the viewport", actions::set_viewport(kViewportWidth, kViewportHeight)},
      {"pause", "pausing after the load", actions::pause(kSettlePause)},
      {"read", "reading the text of the page",
       actions::read_text("body", &page_text, max_text_units)},
  };
  // After the text, so that a read is as quick to its text as without.
  std::string look;
  if (report != nullptr) {
    steps.push_back({"look", "looking at the page", look_step(&look, &report->look_error)});
  }
  core::Status done = do_job(ctx, steps, report != nullptr ? &report->phases : nullptr);
  // Read only now: the steps wrote them while the browser tasks ran.
  if (report != nullptr) {
    report->text = page_text;
    if (!look.empty()) note_look(look, *report);
  }
  if (!done) return core::fail(done.error());
  return page_text;
}

core::Result<std::string> Page_Picture(const core::Scope& ctx, const std::string& url,
                                       PageReport* report) {
  namespace actions = browser::actions;
  std::string picture;
  // The viewport before the load, so that the page lays itself out for the
  // phone from the start, as it would on one.
  std::vector<Step> steps = {
      {"viewport", "setting the viewport", actions::set_viewport(kPhoneWidth, kPhoneHeight)},
      {"load", "loading " + url, actions::load_page(url)},
      {"pause", "pausing after the load", actions::pause(kSettlePause)},
      {"picture", "taking the picture", actions::capture_screenshot(&picture)},
  };
  core::Status done = do_job(ctx, steps, report != nullptr ? &report->phases : nullptr);
  if (!done) return core::fail(done.error());
  return picture;
}

core::Status do_job(const core::Scope& ctx, const std::vector<Step>& steps,
                    std::vector<PhaseTime>* phases) {
  // Until the first step runs, the run is bringing the browser up.
  const std::string* doing = nullptr;
  auto started = std::chrono::steady_clock::now();
  browser::session::TaskList tasks = {[&](const core::Scope& scope) -> core::Status {
    if (phases != nullptr) {
      // Bringing the browser up (the first job in it) or attaching to it.
      phases->push_back({"start", std::chrono::steady_clock::now() - started});
    }
    for (const Step& step : steps) {
      doing = &step.doing;
      started = std::chrono::steady_clock::now();
      core::Status status = step.action(scope);
      if (phases != nullptr) {
        phases->push_back({std::string(step.phase), std::chrono::steady_clock::now() - started});
      }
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
