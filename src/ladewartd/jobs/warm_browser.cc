#include "ladewartd/jobs/warm_browser.h"

#include <csignal>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browser/launch/flags.h"
#include "browser/session/session.h"
#include "core/format.h"
#include "core/mutex.h"
#include "ladewartd/ops/process_memory.h"
#include "wallbox/environment.h"

namespace ladewartd {
namespace {

// How long the clean-up after a job may take; a browser that does not answer
// by then is left to the next job, which will find out.
constexpr std::chrono::seconds kReleaseBound{2};

// How long after a press the browser is kept for the request the click made.
constexpr std::chrono::seconds kPressSettle{1};

// The error of a failed job as the log and the client see it. Part of it may
// come from the page (what an exception it threw says): control characters
// are shown escaped, so that no page can forge a line of the log, and the
// text is cut where no message of ours reaches.
std::string shown(std::string_view text) {
  constexpr std::size_t kMaxShown = 400;
  std::size_t cut = std::min(text.size(), kMaxShown);
  // Not inside a UTF-8 sequence.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::string out;
  for (std::size_t i = 0; i < cut; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      const std::string quoted = core::quote(text.substr(i, 1));  // "\n", "\x01" ...
      out += quoted.substr(1, quoted.size() - 2);
    } else {
      out += text[i];
    }
  }
  if (cut < text.size()) out += "...";
  return core::to_valid_utf8(out);
}

// The wallbox's options plus what only a browser that stays up needs.
std::vector<wallbox::BrowserOption> service_browser_options() {
  std::vector<wallbox::BrowserOption> options = wallbox::browser_options();
  // The debugging pipe instead of a TCP port that every local user could
  // reach for as long as we run.
  options.push_back(wallbox::BrowserFlag{"remote-debugging-pipe", true});

  // The rest keeps the long-running browser small: with them, and with the
  // collection after each job (release_page_memory), its Pss after 100 page
  // loads went from about 395 to about 295 MiB on chromium (bench/service
  // measures it). Each one is a switch or feature the browser ships for
  // production use.
  //
  // The headless shell (found first) starts at about 190 MiB without any of
  // them; there the network service in the browser process saves about
  // 5-15 MiB, the missing software GL about 7-13, and one process for the
  // whole browser (below) 25 more. (Folding only the GPU process and the
  // zygotes away, with --in-process-gpu and --no-zygote, saved 7-11 MiB,
  // but a press made right before a SIGTERM then failed to leave the
  // browser once in the end-to-end tests: not taken.)
  // It has no address bar and keeps no spare renderer, so the first two
  // features change nothing there, nor did the small-device mode measurably
  // (within the 6 MiB that runs vary); they stay for chromium, and the shell
  // ignores the features it does not know.
  //
  // The browser reads only the first --disable-features and --enable-features
  // it is given, and the option table keeps one value per name, so these
  // extend the launch defaults' lists.
  std::string disabled(::browser::launch::kDefaultDisabledFeatures);
  // Chromium's new headless runs the full browser window offscreen, and
  // its address bar loads its two suggestion popups (WebUI pages) into a
  // renderer of their own: about 70 MiB that no job ever looks at (a job
  // never touches the address bar).
  disabled += ",WebUIOmniboxPopup,WebUIOmniboxAimPopup";
  // A spare renderer kept ready for the next new site; every job loads the
  // same site into the renderer that has it.
  disabled += ",SpareRendererForSitePerProcess";
  options.push_back(wallbox::BrowserFlag{"disable-features", disabled});
  // The network service as a thread of the browser process rather than a
  // process of its own (what the browser does on small devices); one local
  // page at a time needs no isolation of the network stack.
  std::string enabled(::browser::launch::kDefaultEnabledFeatures);
  enabled += ",NetworkServiceInProcess2";
  options.push_back(wallbox::BrowserFlag{"enable-features", enabled});
  // Small-device mode: smaller caches and a V8 that favours size over speed
  // in the renderer, whose heap otherwise grows with every load of the page.
  options.push_back(wallbox::BrowserFlag{"enable-low-end-device-mode", true});
  // With the GPU off the GPU process still loads a software GL (SwiftShader)
  // for WebGL and rasterisation; the page draws nothing that needs it, and
  // the compositor works without. Half the GPU process's memory.
  options.push_back(wallbox::BrowserFlag{"disable-software-rasterizer", true});
  // On the headless shell the whole browser runs in one process: the page,
  // the GPU work and the network service become threads of the browser
  // process, and no zygote starts (it serves the sandbox, which is off
  // already). After 100 reads the shell then holds 146 MiB instead of 172,
  // and a read is no slower (0.38 s). The full browser does not get it: in
  // that mode a service on chromium once failed to load the page at all
  // within a minute in CI (where it held 253 MiB instead of 298).
  options.push_back(wallbox::HeadlessShellFlag{{"single-process", true}});
  options.push_back(wallbox::HeadlessShellFlag{{"no-zygote", true}});
  // The page has no business with the service's environment: it may hold
  // credentials (systemd's CREDENTIALS_DIRECTORY, the token a supervisor
  // sets, a password a container was given), and the browser renders a page
  // from the network without a sandbox. So the browser gets only what it
  // needs, by name, instead of all but the secrets someone thought of:
  // where programs are, its home and temporary directory (replaced by one
  // in its profile), the language and time zone the page is shown in, the
  // XDG directories and fontconfig's settings. A proxy setting is left out
  // (it may hold a password, and the box is on the local network); tried
  // with chromium and chromium-headless-shell, which need nothing more.
  options.push_back(wallbox::KeptVariables{{"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG",
                                            "LANGUAGE", "LC_*", "TZ", "TZDIR", "XDG_*",
                                            "FONTCONFIG_*"}});
  return options;
}

// Whether the process has been sent SIGKILL, or is on its way out but still
// tearing down its memory: the kernel has flagged it PF_EXITING, /proc still
// shows it running, and its end of the debugging pipe stays open until the
// teardown is done. The lean browser's main process (which holds the network
// service) takes long enough over this that a job sent right after a kill
// would otherwise start in the dying browser and fail.
bool process_dying(pid_t pid) {
  constexpr std::uint64_t kExiting = 0x4;  // PF_EXITING
  constexpr std::uint64_t kSigkill = std::uint64_t{1} << (SIGKILL - 1);
  const auto number = [](std::string_view text, int base) -> std::optional<std::uint64_t> {
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc()) return std::nullopt;
    return value;
  };
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // Counted from the last ')': the command name may hold spaces and
  // parentheses. Field 3 (the state) follows it; the flags are field 9.
  std::size_t at = line.rfind(')');
  for (int field = 2; field < 9 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
  if (at == std::string::npos) return true;
  std::optional<std::uint64_t> flags = number(std::string_view(line).substr(at + 1), 10);
  if (!flags || (*flags & kExiting) != 0) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
    std::optional<std::uint64_t> pending = number(std::string_view(line).substr(7), 16);
    if (pending && (*pending & kSigkill) != 0) return true;
  }
  return false;
}

}  // namespace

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
  if (browser_pid_ != 0 && (!process_running(browser_pid_) || process_dying(browser_pid_))) {
    return true;
  }
  // After a failed job the browser may be anywhere: mid-navigation when the
  // job's deadline cut it short, or half brought up when the deadline came
  // during the start. A fresh browser is the one state known to be good.
  if (last_job_failed_) return true;
  if (jobs_in_browser_ >= limits_.max_jobs) return true;
  return browser_proportional_bytes() > limits_.memory_limit;
}

void WarmBrowser::open() {
  wallbox::BrowserEnvironment environment = wallbox::make_browser_environment();
  auto [browser_scope, close_browser_scope] =
      environment.open_browser_scope(parent_, service_browser_options());
  auto [page_scope, close_page_scope] = environment.open_page_scope(browser_scope);
  page_scope_ = std::move(page_scope);
  close_page_scope_ = std::move(close_page_scope);
  close_browser_scope_ = std::move(close_browser_scope);
  jobs_in_browser_ = 0;
  last_job_failed_ = false;
}

void WarmBrowser::close() {
  if (!page_scope_) return;
  // The click returns once the page has taken it; the request it makes to
  // the box leaves the browser a moment later. Ending the browser right
  // after a press (the service stopping, the idle close) must not take that
  // request with it.
  std::this_thread::sleep_until(press_settled_at_);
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
    core::MutexLock lock(state->mu);
    if (state->browser) pid = state->browser->pid;
  }
  if (pid != 0 && browser_pid_.exchange(pid) != pid) metrics_.count_browser_start();
}

core::Result<std::string> WarmBrowser::run(const Job& job,
                                           std::chrono::steady_clock::time_point deadline) {
  // after_answer() has done both already; the browser may have died while
  // the queue stood idle since, which needs_restart() sees at once.
  std::this_thread::sleep_until(press_settled_at_);
  if (page_scope_ && needs_restart()) close();
  if (!page_scope_) open();

  const auto started = std::chrono::steady_clock::now();
  // The deadline ends only this child: the page scope, and with it the
  // browser, stays up for the next job unless the failure asks for a restart.
  const core::Scope job_scope =
      page_scope_->child_with_deadline(deadline, wallbox::timed_out(job_timeout_));
  core::Result<std::string> result;
  report_ = {};
  if (job.kind == JobKind::kRead) {
    result = jobs_.read_seen ? jobs_.read_seen(job_scope, url_, report_)
                             : jobs_.read_data(job_scope, url_);
  } else if (job.kind == JobKind::kPress) {
    core::Status pressed = jobs_.send_seen ? jobs_.send_seen(job_scope, job.xpath, url_, report_)
                                           : jobs_.send_command(job_scope, job.xpath, url_);
    if (!pressed) result = core::fail(pressed.error());
  } else if (jobs_.picture) {
    result = jobs_.picture(job_scope, url_, report_);
  } else {
    result = core::fail("these jobs take no pictures");
  }
  job_scope.end();
  // The page scope ends with "context canceled" when the browser dies under
  // the job; for the caller that is a browser failure like any other, not
  // the service going away.
  if (!result && result.error().kind() == core::ErrorKind::kCanceled) {
    result = core::fail(core::Error(result.error().text()));
  }
  if (!result) {
    result = core::fail(core::Error(shown(result.error().text()), result.error().kind()));
  }
  ++jobs_in_browser_;
  last_job_failed_ = !result.has_value();
  note_browser_pid();
  metrics_.observe_job(job.kind == JobKind::kRead    ? "read"
                       : job.kind == JobKind::kPress ? "press"
                                                     : "picture",
                       result.has_value(),
                       std::chrono::steady_clock::now() - started);
  if (result && job.kind == JobKind::kPress) {
    press_settled_at_ = std::chrono::steady_clock::now() + kPressSettle;
  }
  // After the answer (after_answer): the purge may take up to its bound.
  // Never right after a press: the renderer's full collection then lands
  // while the request the click made is still being sent, and on the
  // headless shell it lost that request about once in five presses. The
  // next read's purge collects the press's page as well.
  release_due_ = result.has_value() && job.kind != JobKind::kPress;
  return result;
}

void WarmBrowser::after_answer() {
  // What the job that ran still needs before another may start belongs to
  // its end, not to the next job's start: the queue checks the next job's
  // deadline after this returns, so a job whose bound passes meanwhile is
  // dropped as expired instead of starting with no time left (and failing
  // as if its browser would not start).
  //
  // Neither a new page load in this tab nor a new browser right after a
  // press: either would cancel the request the click made, if it has not
  // left yet (see close()).
  std::this_thread::sleep_until(press_settled_at_);
  if (std::exchange(release_due_, false) && page_scope_) release_page_memory();
  // A browser that must be replaced ends now, which takes a moment (its
  // processes exit, its profile is removed).
  if (page_scope_ && needs_restart()) close();
}

void WarmBrowser::release_page_memory() {
  // Each load leaves the old document's objects in the renderer's V8 heap
  // until a full collection, and on so small a heap V8 is in no hurry: the
  // renderer's own memory grew from 14 to 26-32 MiB over 100 loads. This
  // asks the renderer for a full collection and to hand the freed pages
  // back, some 20 ms (up to kReleaseBound), which the job's caller no longer
  // waits for (after_answer). A launch option could only cap the heap, which
  // would crash a heavier page instead. Its failure changes nothing for the
  // job.
  const core::Scope scope =
      page_scope_->child_with_deadline(std::chrono::steady_clock::now() + kReleaseBound);
  (void)browser::session::execute_command(scope, "Memory.forciblyPurgeJavaScriptMemory");
  scope.end();
}

std::uint64_t WarmBrowser::browser_resident_bytes() const {
  return resident_bytes_of_group(browser_pid_.load());
}

std::string WarmBrowser::browser_executable() const {
  const pid_t pid = browser_pid_.load();
  if (pid == 0) return "";
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : path.string();
}

std::uint64_t WarmBrowser::browser_proportional_bytes() const {
  return proportional_bytes_of_group(browser_pid_.load());
}

}  // namespace ladewartd
