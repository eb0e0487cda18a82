// Every relative link in README.md and docs/*.md must lead somewhere: to a
// file or directory of the source tree and, where it names an anchor, to a
// heading of the target page. The docs are read on GitHub and in a checkout,
// so anchors follow GitHub's rule for heading ids.
//
// Reads only the source tree (LADEWART_SOURCE_DIR); no network.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Link {
  int line = 0;        // 1-based line of the file the link is written on
  std::string target;  // as written, e.g. "docs/service.md#options"
};

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed bytes come
// back as themselves, which is enough for telling letters from symbols.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  std::size_t length = 1;
  char32_t cp = first;
  if (first >= 0xF0) {
    length = 4;
    cp = first & 0x07u;
  } else if (first >= 0xE0) {
    length = 3;
    cp = first & 0x0Fu;
  } else if (first >= 0xC0) {
    length = 2;
    cp = first & 0x1Fu;
  }
  if (i + length > text.size()) length = 1;
  if (length == 1) {
    ++i;
    return first;
  }
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  i += length;
  return cp;
}

// GitHub drops punctuation and symbols from an id and keeps letters and
// digits of any script. Short of Unicode's tables, these are the blocks of
// symbols a heading here may plausibly hold (×, §, –, —, “”, →, ≤, ...).
bool is_dropped_symbol(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF) ||
         (cp >= 0x3000 && cp <= 0x303F);
}

// The rendered text of a heading's source: link texts without their
// targets; code spans' backticks and emphasis marks go with the punctuation.
std::string heading_text(std::string_view source) {
  static const std::regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
  return std::regex_replace(std::string(source), link, "$1");
}

// GitHub's id for a heading: lower case, each space a '-', every other
// character but letters, digits, '-' and '_' removed. Lower-casing covers
// ASCII and Latin-1's letters, which is what German and English headings use.
std::string github_slug(std::string_view heading) {
  const std::string text = heading_text(heading);
  std::string slug;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
        slug += c;
      } else if (c >= 'A' && c <= 'Z') {
        slug += static_cast<char>(c - 'A' + 'a');
      } else if (c == ' ') {
        slug += '-';
      }
    } else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
      // Latin-1's capitals (Ä, Ö, Ü, ...): their small letter is 0x20 up,
      // still two bytes of UTF-8.
      const char32_t small = cp + 0x20;
      slug += static_cast<char>(0xC0 | (small >> 6));
      slug += static_cast<char>(0x80 | (small & 0x3F));
    } else if (!is_dropped_symbol(cp)) {
      slug.append(text, start, i - start);  // a letter of another script
    }
  }
  return slug;
}

bool is_fence(std::string_view line, std::string& fence) {
  std::size_t indent = 0;
  while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
  if (indent > 3) return false;
  const std::string_view rest = line.substr(indent);
  for (const char mark : {'`', '~'}) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] == mark) ++n;
    if (n >= 3) {
      fence.assign(n, mark);
      return true;
    }
  }
  return false;
}

// The lines of a Markdown text with fenced code blocks blanked out, so that
// neither a heading nor a link is seen inside one (a shell comment starting
// with '#' is no heading).
std::vector<std::string> prose_lines(std::string_view markdown) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(markdown)};
  std::string line;
  std::string open_fence;  // empty: not inside a fenced block
  while (std::getline(in, line)) {
    std::string fence;
    if (open_fence.empty()) {
      if (is_fence(line, fence)) {
        open_fence = fence;
        lines.emplace_back();
        continue;
      }
      lines.push_back(line);
    } else {
      if (is_fence(line, fence) && fence[0] == open_fence[0] && fence.size() >= open_fence.size()) {
        open_fence.clear();
      }
      lines.emplace_back();
    }
  }
  return lines;
}

// Blanks code spans (`...`, ``...``) so that brackets inside them are not
// taken for links; the positions of everything else stay where they were.
std::string without_code_spans(const std::string& line) {
  std::string out = line;
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '`') {
      ++i;
      continue;
    }
    std::size_t ticks = 0;
    while (i + ticks < out.size() && out[i + ticks] == '`') ++ticks;
    const std::string delimiter(ticks, '`');
    const std::size_t close = out.find(delimiter, i + ticks);
    if (close == std::string::npos) {
      i += ticks;
      continue;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i + ticks),
              out.begin() + static_cast<std::ptrdiff_t>(close), 'x');
    i = close + ticks;
  }
  return out;
}

// The ids a page offers: one per ATX heading ("# ..." to "###### ..."),
// numbered -1, -2, ... from the second heading of the same text on, as
// GitHub numbers them; and explicit id="..." / name="..." of HTML tags.
std::set<std::string> anchors_of(std::string_view markdown) {
  static const std::regex heading(R"(^ {0,3}#{1,6}(?:[ \t]+(.*?))?[ \t]*#*[ \t]*$)");
  static const std::regex html_id(R"re(\b(?:id|name)="([^"]+)")re");
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& line : prose_lines(markdown)) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) {
      const std::string slug = github_slug(m[1].str());
      const int count = seen[slug]++;
      anchors.insert(count == 0 ? slug : slug + "-" + std::to_string(count));
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), html_id);
         it != std::sregex_iterator(); ++it) {
      anchors.insert((*it)[1].str());
    }
  }
  return anchors;
}

// The targets of inline links and images ("[text](target)", "![alt](target
// "title")") and of reference definitions ("[label]: target"), outside code.
std::vector<Link> links_of(std::string_view markdown) {
  static const std::regex definition(R"(^ {0,3}\[[^\]]+\]:[ \t]*<?([^ \t>]+)>?.*$)");
  std::vector<Link> links;
  const std::vector<std::string> lines = prose_lines(markdown);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const int line_number = static_cast<int>(n) + 1;
    const std::string line = without_code_spans(lines[n]);
    std::smatch m;
    if (std::regex_match(line, m, definition)) {
      links.push_back({line_number, m[1].str()});
      continue;
    }
    for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
      // The target runs to the ')' that balances the '(' (a URL may hold
      // parentheses), ends at a blank before a title, or is wrapped in <>.
      std::size_t i = at + 2;
      std::string target;
      if (i < line.size() && line[i] == '<') {
        const std::size_t close = line.find('>', i);
        if (close == std::string::npos) continue;
        target = lines[n].substr(i + 1, close - i - 1);
      } else {
        int depth = 0;
        const std::size_t start = i;
        for (; i < line.size(); ++i) {
          const char c = line[i];
          if (c == '(') ++depth;
          if (c == ')' && depth-- == 0) break;
          if (c == ' ' || c == '\t') break;
        }
        if (i >= line.size()) continue;
        target = lines[n].substr(start, i - start);
      }
      if (!target.empty()) links.push_back({line_number, target});
    }
  }
  return links;
}

bool is_external(std::string_view target) {
  static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:.*)");
  return target.starts_with("//") || std::regex_match(std::string(target), scheme);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A link's path with its %XX escapes decoded ("a%20b.md" is "a b.md").
std::string percent_decoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether `path` lies inside `root` (both made absolute and normal).
bool inside(const fs::path& root, const fs::path& path) {
  const fs::path r = fs::weakly_canonical(root);
  const fs::path p = fs::weakly_canonical(path);
  auto [end, _] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return end == r.end();
}

// One line per broken link of the Markdown file `page` ("README.md:12:
// docs/x.md: no such file"); empty when all lead somewhere. Links must stay
// inside `root` and be relative, so that they work on GitHub and in a
// checkout alike.
std::vector<std::string> broken_links(const fs::path& root, const fs::path& page) {
  std::vector<std::string> problems;
  const std::string name = fs::relative(page, root).generic_string();
  const std::optional<std::string> text = read_file(page);
  if (!text) return {name + ": cannot be read"};
  std::map<fs::path, std::set<std::string>> anchors_by_page;
  const auto anchors = [&](const fs::path& target) -> const std::set<std::string>& {
    auto it = anchors_by_page.find(target);
    if (it == anchors_by_page.end()) {
      it = anchors_by_page.emplace(target, anchors_of(read_file(target).value_or(""))).first;
    }
    return it->second;
  };
  for (const Link& link : links_of(*text)) {
    const std::string where = name + ":" + std::to_string(link.line) + ": " + link.target;
    if (is_external(link.target)) continue;
    if (link.target.starts_with("/")) {
      problems.push_back(where + ": absolute; write it relative to the page");
      continue;
    }
    const std::size_t hash = link.target.find('#');
    const std::string file_part = percent_decoded(link.target.substr(0, hash));
    const fs::path target =
        file_part.empty() ? page : (page.parent_path() / file_part).lexically_normal();
    if (!inside(root, target)) {
      problems.push_back(where + ": leads out of the source tree");
      continue;
    }
    if (!fs::exists(target)) {
      problems.push_back(where + ": no such file");
      continue;
    }
    if (hash == std::string::npos) continue;
    const std::string anchor = link.target.substr(hash + 1);
    if (target.extension() != ".md") {
      problems.push_back(where + ": an anchor into a file that is not Markdown");
    } else if (!anchors(target).contains(anchor)) {
      problems.push_back(where + ": no heading with the id \"" + anchor + "\" in " +
                         fs::relative(target, root).generic_string());
    }
  }
  return problems;
}

TEST(GithubSlug, FollowsGithubsRuleForHeadingIds) {
  struct Case {
    const char* name;
    const char* heading;
    const char* slug;
  };
  const Case cases[] = {
      {"plain words", "Exit statuses", "exit-statuses"},
      {"upper case", "MQTT: Home Assistant, Node-RED, openHAB",
       "mqtt-home-assistant-node-red-openhab"},
      {"apostrophe and parentheses", "For arm64 (Raspberry Pi 4 and 5, other aarch64 boards)",
       "for-arm64-raspberry-pi-4-and-5-other-aarch64-boards"},
      {"possessive", "In Home Assistant's container", "in-home-assistants-container"},
      {"code span keeps its text", "`ladewartd` options", "ladewartd-options"},
      {"underscore and hyphen kept", "the max_age and -refresh", "the-max_age-and--refresh"},
      {"each space a hyphen", "a  b", "a--b"},
      {"link text only", "See [the unit](service.md#x)", "see-the-unit"},
      {"letters of other scripts kept", "Größe", "größe"},
      {"capital umlauts lowered", "Über Ökostrom", "über-ökostrom"},
      {"symbols dropped", "5×5 viewport — fast", "55-viewport--fast"},
      {"dots and slashes dropped", "ladewartd.service / etc", "ladewartdservice--etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(github_slug(c.heading), c.slug);
  }
}

TEST(AnchorsOf, NumbersRepeatedHeadingsAndIgnoresCodeBlocks) {
  const std::set<std::string> anchors = anchors_of(
      "# Title\n"
      "## Usage\n"
      "text\n"
      "### Usage\n"
      "## Usage ##\n"
      "```sh\n"
      "# not a heading\n"
      "```\n"
      "    ~~~\n"
      "#hashtag is no heading either\n"
      "<a id=\"explicit\"></a>\n");
  const std::set<std::string> expected = {"title", "usage", "usage-1", "usage-2", "explicit"};
  EXPECT_EQ(anchors, expected);
}

TEST(LinksOf, FindsInlineAndReferenceLinksOutsideCode) {
  const std::vector<Link> links = links_of(
      "See [the unit](docs/service.md#the-systemd-unit) and ![logo](img/a.png \"Logo\").\n"
      "[`packaging/x.1.in`](../packaging/x.1.in), [web](https://example.invalid/a_(b))\n"
      "`[not](a-link.md)` in code\n"
      "```\n"
      "[inside](fenced.md)\n"
      "```\n"
      "[ref]: <docs/ref.md>\n"
      "[spaced](<docs/a b.md>)\n");
  std::vector<std::pair<int, std::string>> found;
  for (const Link& l : links) found.emplace_back(l.line, l.target);
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "docs/service.md#the-systemd-unit"}, {1, "img/a.png"},   {2, "../packaging/x.1.in"},
      {2, "https://example.invalid/a_(b)"},    {7, "docs/ref.md"}, {8, "docs/a b.md"},
  };
  EXPECT_EQ(found, expected);
}

// A small tree with one link of each kind, good and broken: the check must
// name exactly the broken ones.
class BrokenLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "ladewart-links-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    fs::create_directories(root_ / "docs");
    write("docs/page.md", "# Page\n## The part\n## The part\n");
    write("LICENSE", "text\n");
    write("docs/two words.md", "# Two\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  std::vector<std::string> check(const std::string& readme) {
    write("README.md", readme);
    return broken_links(root_, root_ / "README.md");
  }

  fs::path root_;
};

TEST_F(BrokenLinksTest, AcceptsLinksThatLeadSomewhere) {
  EXPECT_EQ(check("# Readme\n"
                  "[a](docs/page.md) [b](docs/page.md#the-part-1) [c](LICENSE)\n"
                  "[d](docs) [e](#readme) [f](https://example.invalid/x.md#nowhere)\n"
                  "[g](mailto:someone@example.invalid) [h](docs/two%20words.md#two)\n"),
            std::vector<std::string>{});
}

TEST_F(BrokenLinksTest, NamesEveryBrokenLinkWithItsLine) {
  const std::vector<std::string> expected = {
      "README.md:2: docs/missing.md: no such file",
      "README.md:3: docs/page.md#the-part-2: no heading with the id \"the-part-2\" in docs/page.md",
      "README.md:4: #nowhere: no heading with the id \"nowhere\" in README.md",
      "README.md:5: LICENSE#top: an anchor into a file that is not Markdown",
      "README.md:6: /docs/page.md: absolute; write it relative to the page",
      "README.md:7: ../outside.md: leads out of the source tree",
  };
  EXPECT_EQ(check("# Readme\n"
                  "[a](docs/missing.md)\n"
                  "[b](docs/page.md#the-part-2)\n"
                  "[c](#nowhere)\n"
                  "[d](LICENSE#top)\n"
                  "[e](/docs/page.md)\n"
                  "[f](../outside.md)\n"),
            expected);
}

TEST_F(BrokenLinksTest, ResolvesLinksFromTheDirectoryOfTheirPage) {
  write("docs/other.md", "[up](../LICENSE) [side](page.md#page) [wrong](LICENSE)\n");
  const std::vector<std::string> expected = {"docs/other.md:1: LICENSE: no such file"};
  EXPECT_EQ(broken_links(root_, root_ / "docs" / "other.md"), expected);
}

// The project's own pages: README.md and every Markdown file in docs/.
TEST(ProjectDocs, EveryRelativeLinkLeadsToAFileAndAnchor) {
  const fs::path root = LADEWART_SOURCE_DIR;
  std::vector<fs::path> pages = {root / "README.md"};
  ASSERT_TRUE(fs::is_directory(root / "docs"));
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  std::sort(pages.begin() + 1, pages.end());
  for (const fs::path& page : pages) {
    SCOPED_TRACE(page.generic_string());
    ASSERT_TRUE(fs::exists(page));
    for (const std::string& problem : broken_links(root, page)) ADD_FAILURE() << problem;
  }
}

}  // namespace
