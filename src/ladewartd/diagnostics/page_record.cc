/*
 * Records what finished browser jobs found and renders it as JSON. job_done() classifies the page
 * text, logs a gap when it changes, then takes mu_ to append to the bounded job list and perhaps
 * replace the page snapshot. browser() and to_json() read that state under the same mutex. The
 * remembered gaps are updated before the lock is taken, so calls to job_done() must not overlap.
 */
#include "ladewartd/diagnostics/page_record.h"

#include <utility>

#include "core/log.h"
#include "wallbox/commands.h"

namespace ladewartd {
namespace {

std::string joined_quoted(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view word : words) {
    // The quotes make `out` non-empty after the first word, so even an empty word is followed by
    // its comma.
    if (!out.empty()) out += ", ";
    out += "\"" + std::string(word) + "\"";
  }
  return out;
}

double in_milliseconds(std::chrono::nanoseconds d) {
  // Truncated to whole microseconds first, which leaves at most three decimals: 1,234,567 ns
  // becomes 1234 us, then 1.234 ms.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

nlohmann::json phases_json(const std::vector<wallbox::PhaseTime>& phases) {
  nlohmann::json out = nlohmann::json::array();
  for (const wallbox::PhaseTime& phase : phases) {
    out.push_back({{"phase", phase.name}, {"ms", in_milliseconds(phase.took)}});
  }
  return out;
}

// The button of a press, by its XPath.
const wallbox::ButtonSeen* seen_button(const wallbox::PageReport& report, std::string_view name) {
  // The result points into `report`, so it is good only as long as that report lives and is
  // unchanged.
  for (const wallbox::ButtonSeen& button : report.buttons) {
    if (button.name == name) return &button;
  }
  return nullptr;
}

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back: "a\xC3\xA9" cut at 2 bytes gives "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

void PageRecord::note_missing(std::string& last, std::string now) {
  if (now == last) return;
  last = std::move(now);
  // An empty `now` means nothing is missing any more. It is stored but not logged, so the same gap
  // is reported again if it returns.
  if (last.empty()) return;
  // The line names only what the service looked for; what the page shows
  // instead is in the document, not in the log.
  core::log::info(last + "; the service's view of the page: GET /diagnostics");
}

void PageRecord::job_done(const Job& job, const core::Result<PageRead>& result,
                          const wallbox::PageReport* report,
                          std::chrono::system_clock::time_point at) {
  if (job.kind == JobKind::kPicture) return;
  JobEntry entry;
  entry.at = at;
  entry.kind = job.kind == JobKind::kRead ? "read" : "press";
  if (report != nullptr) {
    entry.phases = report->phases;
    entry.look_error = cut_utf8(report->look_error, 400);
  }
  if (!result) entry.error = result.error().text();

  std::optional<std::string> status;
  std::optional<std::string> mode;
  // A failed read says nothing about the page's words, so it leaves read_missing_ as it was.
  if (job.kind == JobKind::kRead && result) {
    if (auto word = wallbox::classify_status(result->text)) status = std::string(*word);
    if (auto word = wallbox::classify_mode(result->text)) mode = std::string(*word);
    std::string missing;
    if (!status) {
      missing = "the box's page shows no status word (looked for " +
                joined_quoted(wallbox::status_search_texts()) + ")";
    }
    if (!mode) {
      // Continues the sentence when the status is missing too: "... shows no status word (...) and
      // no mode (...)".
      missing += missing.empty() ? "the box's page shows " : " and ";
      missing += "no mode (looked for " + joined_quoted(wallbox::mode_search_texts()) + ")";
    }
    entry.found = status && mode ? *status + ", " + *mode : missing;
    note_missing(read_missing_, missing);
  }
  if (job.kind == JobKind::kPress) {
    entry.button = std::string(wallbox::button_name(job.xpath));
    // Stays null unless the page was really looked at; otherwise a missing label would prove
    // nothing.
    const wallbox::ButtonSeen* button =
        report != nullptr && report->looked ? seen_button(*report, entry.button) : nullptr;
    if (result) {
      // A press that worked clears the gap. One that failed although the button had a label, or
      // without a look at the page, leaves the last note standing.
      note_missing(press_missing_, "");
    } else if (button != nullptr && !button->label) {
      note_missing(press_missing_, "the box's page has no button for \"" + entry.button +
                                       "\" (looked for " + job.xpath + ")");
    }
  }

  core::MutexLock lock(mu_);
  // A report without a browser name keeps the last known one.
  if (report != nullptr && !report->browser.empty()) browser_ = report->browser;
  jobs_.push_back(std::move(entry));
  while (jobs_.size() > kMaxJobs) jobs_.pop_front();
  // Only a successful read with a look replaces the snapshot. After a failed read or a press the
  // older page stays, so it can predate the newest job.
  if (job.kind == JobKind::kRead && result && report != nullptr && report->looked) {
    PageEntry page{at, *report, status, mode};
    // Cut in the copy; the caller's report is left whole.
    page.report.text = cut_utf8(page.report.text, kMaxText);
    page_ = std::move(page);
  }
}

std::string PageRecord::browser() const {
  core::MutexLock lock(mu_);
  return browser_;
}

nlohmann::json PageRecord::to_json() const {
  // Held for the whole build, so the jobs and the page belong to the same moment.
  core::MutexLock lock(mu_);
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobEntry& entry : jobs_) {
    nlohmann::json job = {{"at", utc_stamp(entry.at)},
                          {"kind", entry.kind},
                          {"phases", phases_json(entry.phases)}};
    // Empty fields are left out of the job, so a missing "error" key means that none was recorded.
    if (!entry.button.empty()) job["button"] = entry.button;
    if (!entry.found.empty()) job["found"] = entry.found;
    if (!entry.error.empty()) job["error"] = entry.error;
    if (!entry.look_error.empty()) job["look_error"] = entry.look_error;
    jobs.push_back(std::move(job));
  }
  // Stays null in the document until a read has stored a page.
  nlohmann::json page = nullptr;
  if (page_) {
    const wallbox::PageReport& report = page_->report;
    nlohmann::json buttons = nlohmann::json::array();
    nlohmann::json missing_buttons = nlohmann::json::array();
    for (const wallbox::ButtonSeen& button : report.buttons) {
      // A button that was looked for but not seen is still listed, with "found" false and a null
      // label.
      buttons.push_back({{"button", button.name},
                         {"found", button.label.has_value()},
                         {"label", button.label ? nlohmann::json(*button.label) : nullptr}});
      if (!button.label) missing_buttons.push_back(button.name);
    }
    nlohmann::json not_found = nlohmann::json::array();
    // No match means that none of the search words fitted, so all of them are listed; a status
    // that was recognised adds none.
    if (!page_->status) {
      for (std::string_view word : wallbox::status_search_texts()) not_found.push_back(word);
    }
    if (!page_->mode) {
      for (std::string_view word : wallbox::mode_search_texts()) not_found.push_back(word);
    }
    page = {
        {"read_at", utc_stamp(page_->at)},
        {"url", report.url},
        {"http_status", report.http_status},
        {"status", page_->status ? nlohmann::json(*page_->status) : nullptr},
        {"modus", page_->mode ? nlohmann::json(*page_->mode) : nullptr},
        {"words_not_found", std::move(not_found)},
        {"buttons", std::move(buttons)},
        {"buttons_not_found", std::move(missing_buttons)},
        {"button_labels_on_page", report.labels_on_page},
        {"text", report.text},
        {"text_cut_at_bytes", kMaxText},
    };
  }
  return {{"jobs", std::move(jobs)}, {"page", std::move(page)}};
}

}  // namespace ladewartd
