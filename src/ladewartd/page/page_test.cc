#include "ladewartd/page/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace ladewartd
