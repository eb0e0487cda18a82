#include "wallbox/page_report.h"

#include <nlohmann/json.hpp>

#include "wallbox/commands.h"

namespace wallbox {
namespace {

// At most this many labels and this long each: a page full of buttons
// must not fill the report.
constexpr std::size_t kMaxLabels = 40;
constexpr std::size_t kMaxLabelLength = 80;

}  // namespace

std::string look_function() {
  nlohmann::json xpaths = nlohmann::json::array();
  for (const Command& command : button_commands()) {
    xpaths.push_back({std::string(command.name), std::string(command.xpath)});
  }
  // A button's label is the text of its span when it has one (the box's
  // buttons do), else its own. The navigation entry's responseStatus is
  // the document's HTTP status as the browser received it.
  return "function look() {\n"
         "  const label = (b) => {\n"
         "    const s = b.querySelector('span');\n"
         "    return ((s ? s.textContent : b.textContent) || '').trim().slice(0, " +
         std::to_string(kMaxLabelLength) +
         ");\n"
         "  };\n"
         "  const found = {};\n"
         "  for (const [name, xpath] of " +
         xpaths.dump() +
         ") {\n"
         "    const node = document.evaluate(xpath, document, null,\n"
         "        XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;\n"
         "    found[name] = node ? label(node) : null;\n"
         "  }\n"
         "  const labels = Array.from(document.querySelectorAll('button')).slice(0, " +
         std::to_string(kMaxLabels) +
         ").map(label);\n"
         "  const navigation = performance.getEntriesByType('navigation')[0];\n"
         "  return JSON.stringify({url: location.href,\n"
         "      status: (navigation && navigation.responseStatus) || 0,\n"
         "      buttons: found, labels: labels, browser: navigator.userAgent});\n"
         "}\n";
}

core::Status read_look(std::string_view json_text, PageReport& report) {
  nlohmann::json look = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!look.is_object()) return core::fail("the look at the page gave no object");
  auto text = [&look](const char* key) -> std::string {
    auto it = look.find(key);
    return it != look.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  report.url = without_credentials(text("url"));
  report.browser = text("browser");
  auto status = look.find("status");
  report.http_status =
      status != look.end() && status->is_number_integer() ? status->get<int>() : 0;
  report.buttons.clear();
  const auto buttons = look.find("buttons");
  for (const Command& command : button_commands()) {
    ButtonSeen seen{std::string(command.name), std::nullopt};
    if (buttons != look.end() && buttons->is_object()) {
      auto it = buttons->find(std::string(command.name));
      if (it != buttons->end() && it->is_string()) seen.label = it->get<std::string>();
    }
    report.buttons.push_back(std::move(seen));
  }
  report.labels_on_page.clear();
  const auto labels = look.find("labels");
  if (labels != look.end() && labels->is_array()) {
    for (const nlohmann::json& label : *labels) {
      if (!label.is_string() || report.labels_on_page.size() >= kMaxLabels) continue;
      report.labels_on_page.push_back(label.get<std::string>().substr(0, kMaxLabelLength * 3));
    }
  }
  report.looked = true;
  return {};
}

std::string without_credentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t host = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", host), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

}  // namespace wallbox
