// The page's colours as its style sheet sets them: text must stay readable
// (WCAG AA: a contrast of at least 4.5:1 for normal text) on the page's own
// backgrounds, in the light and the dark scheme.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "ladewartd/page/page_files.h"

namespace ladewartd {
namespace {

// The custom properties (--name: #rrggbb or #rgb) of one rule block of the style
// sheet: the light scheme's ":root {", or the dark one's inside the
// prefers-color-scheme query.
std::map<std::string, std::string> colours(std::string_view css, std::string_view from) {
  std::map<std::string, std::string> found;
  const std::size_t at = css.find(from);
  if (at == std::string_view::npos) return found;
  const std::size_t end = css.find('}', at);
  const std::string block(css.substr(at, end - at));
  static const std::regex property(R"(--([a-z-]+):\s*#([0-9a-fA-F]{6}|[0-9a-fA-F]{3})\s*;)");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), property);
       it != std::sregex_iterator(); ++it) {
    std::string hex = (*it)[2].str();
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    found[(*it)[1].str()] = "#" + hex;
  }
  return found;
}

// Relative luminance of an sRGB colour, as WCAG defines it.
double luminance(const std::string& hex) {
  double channels[3];
  for (int i = 0; i < 3; ++i) {
    const double c = std::stoi(hex.substr(1 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16) / 255.0;
    channels[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
}

double contrast(const std::string& a, const std::string& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(PageStyle, ContrastOfTheSameColours) {
  EXPECT_NEAR(contrast("#000000", "#ffffff"), 21.0, 1e-9);
  EXPECT_NEAR(contrast("#6b7280", "#f3f4f6"), 4.39, 0.01);  // what an audit measured
}

TEST(PageStyle, TextColoursAreReadableOnThePagesBackgrounds) {
  const std::string_view css = page_files::kPageCss;
  // Text colours and the backgrounds they are written on: the page, its
  // cards (and the buttons, which take the card's colour).
  const char* texts[] = {"text", "muted", "bad"};
  const char* backgrounds[] = {"bg", "card"};
  for (const char* scheme : {":root {", "@media (prefers-color-scheme: dark)"}) {
    SCOPED_TRACE(scheme);
    const std::map<std::string, std::string> set = colours(css, scheme);
    ASSERT_FALSE(set.empty());
    for (const char* text : texts) {
      for (const char* background : backgrounds) {
        SCOPED_TRACE(std::string(text) + " on " + background);
        ASSERT_TRUE(set.contains(text) && set.contains(background));
        EXPECT_GE(contrast(set.at(text), set.at(background)), 4.5)
            << set.at(text) << " on " << set.at(background);
      }
    }
    // The primary button's label on its own colour.
    EXPECT_GE(contrast(set.at("accent-text"), set.at("accent")), 4.5);
  }
}

}  // namespace
}  // namespace ladewartd
