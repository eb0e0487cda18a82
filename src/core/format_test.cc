/*
 * Pins the exact output of the text helpers, protocol errors, log lines and describe(). Most
 * checks compare whole strings, so even a changed blank or escape width fails. The table tests
 * loop over input and expected output, with a trace that tells which row failed.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/log.h"
#include "core/message.h"

namespace core {
namespace {

TEST(Quote, EscapesLikeTheProgramsTextsExpect) {
  // Literals such as "a\xff" "b" are split on purpose: a hex escape swallows every hex digit that
  // follows, so an unsplit b would become part of the number.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"xpath quotes", "//button[span[text()=\"Set Eco\"]]",
       "\"//button[span[text()=\\\"Set Eco\\\"]]\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"controls", "\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {"other control", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"umlaut kept", "Gr\xC3\xBC\xC3\x9F" "e", "\"Gr\xC3\xBC\xC3\x9F" "e\""},
      {"invalid byte", "a\xff" "b", "\"a\\xffb\""},
      {"c1 control", "\xC2\x85", "\"\\u0085\""},
      {"bidirectional override and isolate", "Anna\xE2\x80\xAE" "nimda\xE2\x81\xA6",
       "\"Anna\\u202enimda\\u2066\""},
      {"endpoint", "ws://127.0.0.1:9222/devtools/browser/x",
       "\"ws://127.0.0.1:9222/devtools/browser/x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(ToValidUtf8, ReplacesEveryInvalidByteAndKeepsValidText) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA4"), "ok \xC3\xA4");
  // Each bad byte gets its own U+FFFD; two neighbours are not merged into one.
  EXPECT_EQ(to_valid_utf8("a\xff\xfe" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");          // cut short
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  // The bytes would decode to U+D800. ED is refused for that, then A0 and 80 are refused as lead
  // bytes, which makes three replacements.
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The check must agree with the repair: valid exactly when nothing is replaced.
TEST(ToValidUtf8, IsValidUtf8TellsWhetherTheRepairWouldChangeTheText) {
  for (std::string_view text :
       {"", "plain", "ok \xC3\xA4", "\xF0\x9F\x94\x8C end", "a\xff", "\xC3", "x\xC0\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    // quote() keeps the trace readable for rows holding raw invalid bytes.
    SCOPED_TRACE(quote(text));
    EXPECT_EQ(is_valid_utf8(text), to_valid_utf8(text) == text);
  }
}

TEST(Error, ProtocolErrorTextIsMessageBlankAndCodeInParentheses) {
  Error e = Error::protocol(-32000, "Could not compute box model.");
  EXPECT_EQ(e.text(), "Could not compute box model. (-32000)");
  EXPECT_EQ(e.kind(), ErrorKind::kProtocol);
  EXPECT_EQ(e.code(), -32000);
  EXPECT_EQ(e.message(), "Could not compute box model.");
  // Wrapping changes only the text, so the code checked below must survive it.
  Error w = e.wrapped("unable to execute Page.enable: ");
  EXPECT_EQ(w.text(), "unable to execute Page.enable: Could not compute box model. (-32000)");
  EXPECT_EQ(w.code(), -32000);
}

TEST(QuoteCut, QuotesAndCutsWithoutSplittingACharacter) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view shown;
  };
  // With the a-umlaut, a limit of 3 stops after "ab" because 2 + 2 exceeds 3, while 4 admits the
  // whole character and drops only the x. Stray bytes count one each, so a limit of 2 keeps two of
  // the three. Empty text fits a limit of 0 and therefore gets no dots.
  const Case cases[] = {
      {"start", 200, "\"start\""},
      {"line\n2025/01/01 00:00:00 forged", 200, "\"line\\n2025/01/01 00:00:00 forged\""},
      {"abcdef", 3, "\"abc\"..."},
      {"ab\xc3\xa4x", 3, "\"ab\"..."},  // the two bytes of a-umlaut stay together
      {"ab\xc3\xa4x", 4, "\"ab\xc3\xa4\"..."},
      {"\xff\xfe\xfd", 2, "\"\\xff\\xfe\"..."},
      {"", 0, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quote_cut(c.text, c.max), c.shown);
  }
}

TEST(LogLine, StampsLocalDateAndTimeAndEndsWithExactlyOneLineFeed) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 3 is printed as 04.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 3;
  t.tm_mday = 8;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(log::format_line("page load error x", t), "2025/04/08 07:03:09 page load error x\n");
  // A line feed already present is not doubled, and an empty message, next, still gets its stamp
  // and the blank after it.
  EXPECT_EQ(log::format_line("already ends\n", t), "2025/04/08 07:03:09 already ends\n");
  EXPECT_EQ(log::format_line("", t), "2025/04/08 07:03:09 \n");
}

TEST(LogLine, ErrorLinesCarryThePrefixAndGoOutInOnePiece) {
  std::vector<std::string> lines;
  {
    // The sink is handed a view, so each line is copied into a string to be checked after the
    // block.
    log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
    log::error("unhandled node event DOM.topLayerElementsUpdated");
    log::fatal_line("chrome failed to start:\nline one\n");
  }
  ASSERT_EQ(lines.size(), 2u);
  // The stamp and its blank take 10 + 1 + 8 + 1 = 20 characters. They hold the current time, so
  // they are skipped here, and only two separators are spot-checked below.
  EXPECT_EQ(lines[0].substr(20), "ERROR: unhandled node event DOM.topLayerElementsUpdated\n");
  // A fatal line carries no "ERROR: " prefix, and its inner line feed stays within the single sink
  // call.
  EXPECT_EQ(lines[1].substr(20), "chrome failed to start:\nline one\n");
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
}

TEST(DescribeMessage, ShowsEveryMember) {
  Message empty;
  EXPECT_EQ(describe(empty),
            "Message{ID:0, SessionID:\"\", Method:\"\", Params:nil, Result:nil, Error:nil}");
  Message m;
  m.session_id = "S1";
  // An empty object still counts as present, so it must show as "{}" and not as nil.
  m.params = nlohmann::json::object();
  m.error = ProtocolError{-32000, "x"};
  EXPECT_EQ(describe(m),
            "Message{ID:0, SessionID:\"S1\", Method:\"\", Params:\"{}\", Result:nil, "
            "Error:&ProtocolError{Code:-32000, Message:\"x\"}}");
}

}  // namespace
}  // namespace core
