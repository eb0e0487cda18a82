#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace wallbox_sim {

// The five buttons of the wallbox page, with their labels exactly as the
// Enpal page writes them (the tool finds them by these texts).
inline constexpr std::array<std::string_view, 5> kButtonLabels = {
    "Start Charging", "Stop Charging", "Set Eco", "Set Full", "Set Solar"};

// What a firmware update might have changed, for the changed page (see
// PageView::changed): the status line shows this word whatever the state,
// and the start button carries the new label instead of "Start Charging".
inline constexpr std::string_view kChangedStatusWord = "Ready";
inline constexpr std::string_view kChangedStartLabel = "Begin Session";

// What one load of /wallbox shows. The page is a single-page app: the body
// holds only an empty div#app that the script fills after the load event.
struct PageView {
  std::string status;  // the word after "Status: "
  std::string mode;    // the word after "Mode "
  // Draw "Status: –" and "Mode –" instead, so that no status or mode word
  // is anywhere in the rendered text.
  bool blank = false;
  // The buttons appear this long after the load event (status and mode at
  // once), as on a slow box.
  std::chrono::milliseconds buttons_delay{0};
  // The page as a firmware update might change it: the status word and the
  // start button's label differ (kChangedStatusWord, kChangedStartLabel),
  // the rest is as before.
  bool changed = false;
};

// The markup of one button as the script inserts it: the label sits in a
// span directly inside the button.
std::string button_markup(std::string_view label);

// The whole HTML document for one load. Self-contained: inline CSS and
// script, no external resources.
std::string render_page(const PageView& view);

}  // namespace wallbox_sim
