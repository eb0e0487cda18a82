#include "wallbox/words.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wallbox {
namespace {

namespace fs = std::filesystem;

// The status word that `line` writes as a literal of its own ("Charging" or
// 'Charging', in C++, the page's script or its HTML), outside a comment;
// nothing when it writes none. A word inside a longer text ("Charging
// started") is a text, not the word.
std::optional<std::string_view> status_literal(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  line.remove_prefix(first);
  for (std::string_view comment : {"//", "/*", "*", "<!--"}) {
    if (line.starts_with(comment)) return std::nullopt;
  }
  // A comment after code; "//" right after a letter or colon is a URL's.
  for (std::size_t at = line.find("//"); at != std::string_view::npos;
       at = line.find("//", at + 2)) {
    if (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t')) {
      line = line.substr(0, at);
      break;
    }
  }
  for (std::string_view word : kStatusWords) {
    for (char quote : {'"', '\''}) {
      const std::string literal = quote + std::string(word) + quote;
      if (line.find(literal) != std::string_view::npos) return word;
    }
  }
  return std::nullopt;
}

TEST(StatusWords, ALiteralIsTheWordAloneInQuotesOutsideComments) {
  struct Case {
    const char* line;
    std::optional<std::string_view> word;
  };
  const Case cases[] = {
      {"  if (status == \"Charging\") {", kCharging},
      {"const status = ok ? entry.status : 'Unknown';", kUnknown},
      {"{\"NotConnected\", 1},", kNotConnected},
      {"<button data-status=\"Finishing\">", kFinishing},
      {"  // changed to \"Charging\" (the box", std::nullopt},
      {" * \"Connected\" in a block comment", std::nullopt},
      {"std::string status;  // a word (\"Charging\", ...)", std::nullopt},
      {"fetch('http://host/' + \"Connected\");", kConnected},
      {"\"Charging started\"", std::nullopt},
      {"kCharging", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(status_literal(c.line), c.word);
  }
}

// words.h is the one list: code outside the wallbox layer names a status
// word by its constant, and the page is given them by the service, so a word
// changed here cannot leave a copy behind. Tests spell the words out on
// purpose (they are what a box's page and a client see).
TEST(StatusWords, AreWrittenAsLiteralsOnlyInTheWallboxLayer) {
  const fs::path src = fs::path(LADEWART_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    const std::string ext = path.extension().string();
    if (!entry.is_regular_file() || path.filename().string().find("test") != std::string::npos ||
        (ext != ".cc" && ext != ".h" && ext != ".inc" && ext != ".js" && ext != ".html")) {
      continue;
    }
    const fs::path relative = path.lexically_relative(src);
    if (*relative.begin() == "wallbox") continue;
    ++files;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (std::optional<std::string_view> word = status_literal(line)) {
        found.push_back("src/" + relative.string() + ":" + std::to_string(number) + ": " +
                        std::string(*word));
      }
    }
  }
  EXPECT_GT(files, 0u);
  for (const std::string& where : found) ADD_FAILURE() << where;
}

}  // namespace
}  // namespace wallbox
