#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/jobs/job_runner.h"
#include "ladewartd/state/wallbox_state.h"
#include "wallbox/page_report.h"

namespace ladewartd {

// What the service's jobs saw of the box's page, for GET /diagnostics: the
// last kMaxJobs reads and presses (when, each step's time, the words found
// or the error) and the page as the last read found it (its address, HTTP
// status, text, buttons, and the words looked for and not found).
//
// When a read finds no word of a kind, or a press finds no button, it
// writes one log line that names what is missing and points at
// /diagnostics; once per change, not at every read: a page that stays
// changed writes it once, and a page that changes again writes again.
//
// job_done() is the job queue's worker's; the rest any thread.
class PageRecord {
 public:
  static constexpr std::size_t kMaxJobs = 20;
  // The page text kept, in bytes (cut at a character's start).
  static constexpr std::size_t kMaxText = 16 * 1024;

  // A job has run; `report` is what it saw (null when the runner does not
  // tell). A picture counts as neither read nor press.
  void job_done(const Job& job, const core::Result<PageRead>& result,
                const wallbox::PageReport* report,
                std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

  // {"jobs": [...newest last], "page": {...} or null}
  nlohmann::json to_json() const;
  // The browser's name and version as the last look saw it; empty before.
  std::string browser() const;

 private:
  struct JobEntry {
    std::chrono::system_clock::time_point at;
    std::string kind;    // "read", "press"
    std::string button;  // a press's
    std::vector<wallbox::PhaseTime> phases;
    std::string found;   // a read's words ("Connected, Eco"), what is missing otherwise
    std::string error;
    std::string look_error;  // why the look at the page failed
  };
  struct PageEntry {
    std::chrono::system_clock::time_point at;
    wallbox::PageReport report;
    std::optional<std::string> status;  // the words found
    std::optional<std::string> mode;
  };

  void note_missing(std::string& last, std::string now);

  mutable core::Mutex mu_;
  std::deque<JobEntry> jobs_ GUARDED_BY(mu_);
  std::optional<PageEntry> page_ GUARDED_BY(mu_);
  std::string browser_ GUARDED_BY(mu_);
  // What the last read and the last press found missing ("" for nothing);
  // the worker's alone.
  std::string read_missing_;
  std::string press_missing_;
};

// `text` cut to at most `max_bytes` at a UTF-8 character's start.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace ladewartd
