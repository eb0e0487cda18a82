// The page's texts in both of its languages: every key the page asks for
// (in its script, and by data-text, data-title, data-label or data-alt in its
// HTML) has a German and an English text, and each language has the same
// keys. A key missing in one would show as "undefined" on that page only.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ladewartd/page/page_files.h"

namespace ladewartd {
namespace {

// The keys of one language's block in TEXTS ("  de: {" up to its "  },").
std::set<std::string> keys_of(std::string_view js, const std::string& language) {
  std::set<std::string> keys;
  const std::size_t from = js.find("\n  " + language + ": {\n");
  if (from == std::string_view::npos) return keys;
  const std::size_t to = js.find("\n  },", from);
  const std::string block(js.substr(from, to - from));
  static const std::regex key(R"(\n    ([A-Za-z]+):)");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), key);
       it != std::sregex_iterator(); ++it) {
    keys.insert((*it)[1].str());
  }
  return keys;
}

std::set<std::string> matches(std::string_view text, const std::regex& pattern) {
  std::set<std::string> found;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), pattern); it != std::sregex_iterator();
       ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

TEST(PageTexts, EveryTextThePageShowsIsThereInGermanAndEnglish) {
  const std::set<std::string> german = keys_of(page_files::kPageJs, "de");
  const std::set<std::string> english = keys_of(page_files::kPageJs, "en");
  ASSERT_GT(german.size(), 20u);
  EXPECT_EQ(german, english);

  std::set<std::string> used =
      matches(page_files::kPageJs, std::regex(R"(\bt\('([A-Za-z]+)')"));
  for (const std::string& key : matches(page_files::kIndexHtml,
                                        std::regex(R"re(data-(?:text|title|label|alt)="([A-Za-z]+)")re"))) {
    used.insert(key);
  }
  ASSERT_GT(used.size(), 20u);
  for (const std::string& key : used) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(german.contains(key));
    EXPECT_TRUE(english.contains(key));
  }
}

}  // namespace
}  // namespace ladewartd
