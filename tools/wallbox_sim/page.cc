#include "wallbox_sim/page.h"

#include <nlohmann/json.hpp>

namespace wallbox_sim {
namespace {

// A JSON value is a valid script literal; "<" is escaped so that a word such
// as "</script>" given on the command line cannot end the script element.
std::string script_literal(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Material-design-like buttons. text-transform matters: the rendered text
// (innerText) shows the labels in capitals, so "Start Charging" on a button
// never reads as the status word "Charging"; only the status line does.
// The buttons are small and wrap their label, so one fits a tiny viewport
// once scrolled into view.
constexpr std::string_view kStyle = R"css(
body{margin:8px;font-family:sans-serif;font-size:14px;color:#212121}
#app p{margin:4px 0}
.mdc-button{display:inline-flex;align-items:center;justify-content:center;box-sizing:border-box;
min-width:64px;height:36px;margin:4px;padding:0 8px;border:none;border-radius:4px;outline:none;
background:#6200ee;color:#fff;font-family:inherit;font-size:14px;font-weight:500;
letter-spacing:.09em;line-height:1.1;text-transform:uppercase;cursor:pointer;
box-shadow:0 3px 1px -2px rgba(0,0,0,.2),0 2px 2px 0 rgba(0,0,0,.14),0 1px 5px 0 rgba(0,0,0,.12)}
.mdc-button:active{background:#3700b3}
)css";

// Drawn after the load event, as a single-page app would. A press posts the
// label to the server and redraws the status and mode from its answer.
constexpr std::string_view kScript = R"js(
function line(id, text) {
  var p = document.getElementById(id);
  if (!p) { p = document.createElement('p'); p.id = id; document.getElementById('app').appendChild(p); }
  p.textContent = text;
}
function drawLines() {
  line('status', BLANK ? 'Status: \u2013' : 'Status: ' + (STATUS_AS || STATE.status));
  line('mode', BLANK ? 'Mode \u2013' : 'Mode ' + STATE.mode);
}
function drawButtons() {
  var markup = document.getElementById('buttons').textContent;
  document.getElementById('app').insertAdjacentHTML('beforeend', markup);
}
function press(label) {
  fetch('/press?b=' + encodeURIComponent(label), {method: 'POST'})
    .then(function (r) { return r.ok ? r.json() : null; })
    .then(function (s) { if (s) { STATE.status = s.status; STATE.mode = s.mode; drawLines(); } })
    .catch(function () {});
}
window.addEventListener('load', function () {
  var app = document.getElementById('app');
  app.addEventListener('click', function (e) {
    var b = e.target.closest('button');
    if (b) press(b.querySelector('.mdc-button__label').textContent);
  });
  drawLines();
  if (DELAY > 0) setTimeout(drawButtons, DELAY); else drawButtons();
});
)js";

}  // namespace

std::string button_markup(std::string_view label) {
  std::string out = R"(<button class="mdc-button mdc-button--raised" type="button">)";
  out += R"(<span class="mdc-button__label">)";
  out += label;
  out += "</span></button>";
  return out;
}

std::string render_page(const PageView& view) {
  std::string buttons;
  for (std::string_view label : kButtonLabels) {
    buttons += button_markup(view.changed && label == kButtonLabels[0] ? kChangedStartLabel : label);
  }

  nlohmann::json state = {{"status", view.status}, {"mode", view.mode}};
  // The changed page names every status by its one new word, also after a
  // press has redrawn it.
  const nlohmann::json status_as =
      view.changed ? nlohmann::json(std::string(kChangedStatusWord)) : nlohmann::json(nullptr);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Wallbox</title>\n<style>";
  page += kStyle;
  page += "</style>\n<script>\nvar STATE = " + script_literal(state) + ";\n";
  page += "var STATUS_AS = " + script_literal(status_as) + ";\n";
  page += std::string("var BLANK = ") + (view.blank ? "true" : "false") + ";\n";
  page += "var DELAY = " + std::to_string(view.buttons_delay.count()) + ";\n";
  page += kScript;
  // The button markup waits in an inert script element until it is drawn;
  // its text is neither rendered nor part of the document tree.
  page += "</script>\n<script type=\"text/html\" id=\"buttons\">" + buttons + "</script>\n";
  page += "</head>\n<body>\n<div id=\"app\"></div>\n</body>\n</html>\n";
  return page;
}

}  // namespace wallbox_sim
