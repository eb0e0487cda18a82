#include "ladewartd/page/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wallbox/texts.h"
#include "wallbox/words.h"

namespace ladewartd {
namespace {

// What the policy would block, or what would keep a secret in the browser,
// must not creep into the files: the page would break in the browser (or
// leak) while every request of the API's tests still passed.
TEST(PageFiles, LoadNothingButTheirOwnAndKeepNoSecret) {
  const std::string html = page_file("/")->body;
  const std::string script = page_file("/page.js")->body;
  const std::string style = page_file("/page.css")->body;
  EXPECT_NE(html.find("<script src=\"page.js\" defer></script>"), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"page.css\">"), std::string::npos);
  for (const char* inline_code : {"<style", " style=", " onclick=", " onsubmit=", "javascript:"}) {
    SCOPED_TRACE(inline_code);
    EXPECT_EQ(html.find(inline_code), std::string::npos);
  }
  EXPECT_EQ(html.find("://"), std::string::npos);
  EXPECT_EQ(style.find("url("), std::string::npos);
  EXPECT_EQ(style.find("@import"), std::string::npos);
  for (const char* kept : {"localStorage", "sessionStorage", "document.cookie", "eval("}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(script.find(kept), std::string::npos);
  }
  EXPECT_NE(script.find("'X-Ladewart-Client': 'page'"), std::string::npos);
  EXPECT_FALSE(page_file("/page.html").has_value());
}

// Behind Home Assistant's ingress the page lives under
// /api/hassio_ingress/<token>/: a URL from the root (a file, a request, the
// stream, the form's target) would leave that prefix and reach Home
// Assistant itself.
TEST(PageFiles, NameEveryUrlRelativeToThePage) {
  const std::string html = page_file("/")->body;
  const std::string script = page_file("/page.js")->body;
  const std::regex html_root(R"re(\b(href|src|action|formaction)\s*=\s*["']?/)re",
                             std::regex::icase);
  EXPECT_FALSE(std::regex_search(html, html_root));
  // A string in the script that starts a path from the root (or another
  // host's, "//host").
  const std::regex script_root(R"re(['"`]/)re");
  std::smatch found;
  EXPECT_FALSE(std::regex_search(script, found, script_root)) << script.substr(
      static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, found.position() - 40)), 80);
  for (const char* relative : {"'events'", "'state?max_age=60'", "'login'", "'history'"}) {
    SCOPED_TRACE(relative);
    EXPECT_NE(script.find(relative), std::string::npos);
  }
}

// The value of `const NAME = ...;` in the words' script, as JSON.
nlohmann::json declared(std::string_view script, std::string_view name) {
  const std::string start = "const " + std::string(name) + " = ";
  const std::size_t at = script.find(start);
  if (at == std::string_view::npos) return nullptr;
  const std::size_t from = at + start.size();
  const std::size_t end = script.find(";\n", from);
  return nlohmann::json::parse(script.substr(from, end - from), nullptr, false);
}

// The page draws and names the words the service reads: they come from the
// one list, the page's script runs after them, and its style sheet has a
// colour for each (a word without one would be drawn invisible).
TEST(PageWords, ComeFromTheOneListBeforeThePagesScriptEachWithAColour) {
  const std::string words = page_file("/words.js")->body;
  nlohmann::json status = nlohmann::json::array();
  for (std::string_view word : wallbox::kStatusWords) status.push_back(std::string(word));
  nlohmann::json modes = nlohmann::json::array();
  for (std::string_view word : wallbox::kModeWords) modes.push_back(std::string(word));
  EXPECT_EQ(declared(words, "STATUS_WORDS"), status) << words;
  EXPECT_EQ(declared(words, "MODE_WORDS"), modes) << words;
  EXPECT_EQ(declared(words, "UNKNOWN_STATUS"), std::string(wallbox::kUnknown)) << words;
  EXPECT_EQ(declared(words, "SERVICE_TEXTS"),
            nlohmann::json({{"commandSent", std::string(wallbox::kCommandSent)},
                            {"noStatus", std::string(wallbox::kStatusError)},
                            {"noMode", std::string(wallbox::kModeError)}}))
      << words;

  const std::string html = page_file("/")->body;
  const std::size_t words_tag = html.find("<script src=\"words.js\" defer></script>");
  const std::size_t page_tag = html.find("<script src=\"page.js\" defer></script>");
  ASSERT_NE(words_tag, std::string::npos);
  ASSERT_NE(page_tag, std::string::npos);
  EXPECT_LT(words_tag, page_tag) << "deferred scripts run in the order they are named";

  const std::string style = page_file("/page.css")->body;
  for (std::string_view word : wallbox::kStatusWords) {
    EXPECT_NE(style.find(".s-" + std::string(word) + " {"), std::string::npos) << word;
  }
  for (std::string_view word : wallbox::kModeWords) {
    EXPECT_NE(style.find(".m-" + std::string(word) + " {"), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace ladewartd
