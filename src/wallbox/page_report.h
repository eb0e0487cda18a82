#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wallbox {

// How long one step of a job took ("load", "pause", ...).
struct PhaseTime {
  std::string name;
  std::chrono::nanoseconds took{0};
};

// One of the five buttons as a look at the page found it.
struct ButtonSeen {
  std::string name;                  // "start", ...
  std::optional<std::string> label;  // the found button's label; none when not found
};

// What a job saw of the box's page, for a person finding out why the
// service reads no word or presses no button: filled in as far as the job
// got, a failed one included. The service keeps it; Ladewart never asks
// for one.
struct PageReport {
  // The page as the browser had it after the load; looked is false when the
  // job ended before it looked, and the next four are empty then.
  bool looked = false;
  std::string url;          // the final address, without any user or password
  int http_status = 0;      // of the page's document; 0 when the browser did not say
  std::vector<ButtonSeen> buttons;          // the five, in the command table's order
  std::vector<std::string> labels_on_page;  // of every button on the page (at most 40)
  std::string browser;      // the browser's own name and version (its user agent)
  std::string text;         // the page text a read took; empty for a press
  std::vector<PhaseTime> phases;  // the steps that ran, the last one perhaps cut short
  // Why the look at the page failed (it never fails its job); empty when
  // it did not.
  std::string look_error;
};

// The page function (run on the body) that looks at the page: a JSON text
// with the address, the document's HTTP status, which of the five buttons
// the XPaths find and by which label, and the labels of all buttons.
std::string look_function();

// Reads what look_function returned into `report` (looked set); an error for
// a text that is not its JSON.
core::Status read_look(std::string_view json_text, PageReport& report);

// `url` without a user and password ("http://u:p@box/x" -> "http://box/x").
std::string without_credentials(std::string_view url);

}  // namespace wallbox
