/*
 * Pins the page function texts and the decoding of by-value results, without a browser. The
 * decoding test is a table: each row gives a remote object, the kind of destination, and the error
 * and state expected afterwards. Both destinations exist in every row and both are checked, so a
 * write to the wrong one shows up too.
 */
#include "browser/actions/remote_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace browser::actions {
namespace {

using nlohmann::json;

// Compared character for character, so even a change of indentation in either constant fails here,
// and the expected text has to change with it.
TEST(PageFunctions, AreTheExactTextsSentToTheBrowser) {
  EXPECT_EQ(std::string(kVisibleFunction),
            "function visible() {\n    return Boolean(this.offsetWidth || this.offsetHeight || "
            "this.getClientRects().length);\n}\n");
  EXPECT_EQ(std::string(kTextFunction),
            "function text() {\n    if (this.offsetWidth || this.offsetHeight || "
            "this.getClientRects().length) {\n        return this.innerText;\n    }\n    return "
            "'';\n}\n");
}

TEST(DecodeResult, FillsTheDestinationOrFails) {
  struct Case {
    const char* name;
    json object;
    bool into_flag;           // else into a text
    std::string error;        // empty: success
    std::string text_after;   // text destination starts as "old"
    bool flag_after = false;  // flag destination starts false
  };
  // A null value and an absent value have separate rows because they differ: the first succeeds
  // and writes nothing, the second is an error. Other rows show that nothing is converted: the
  // string "true" is refused for a flag, and 42 for a text.
  const std::vector<Case> cases = {
      {"boolean into a flag", {{"type", "boolean"}, {"value", true}}, true, "", "old", true},
      {"string into a text",
       {{"type", "string"}, {"value", "Status: Connected"}},
       false,
       "",
       "Status: Connected"},
      {"empty string into a text", {{"type", "string"}, {"value", ""}}, false, "", ""},
      {"null value leaves a text alone",
       {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}},
       false,
       "",
       "old"},
      {"null value leaves a flag alone",
       {{"type", "object"}, {"value", nullptr}},
       true,
       "",
       "old",
       false},
      {"number into a text",
       {{"type", "number"}, {"value", 42}},
       false,
       "json: cannot unmarshal number into string",
       "old"},
      {"string into a flag",
       {{"type", "string"}, {"value", "true"}},
       true,
       "json: cannot unmarshal string into bool",
       "old"},
      {"object into a text",
       {{"type", "object"}, {"value", json::object()}},
       false,
       "json: cannot unmarshal object into string",
       "old"},
      {"no value of type undefined",
       {{"type", "undefined"}},
       false,
       "encountered an undefined value",
       "old"},
      {"no value of another type",
       {{"type", "object"}, {"objectId", "1.2.3"}},
       false,
       "encountered a null value",
       "old"},
      {"no value and no type", json::object(), true, "encountered a null value", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "old";
    bool flag = false;
    // The pointer's type picks the variant's alternative, and with it the JSON type that
    // decode_result accepts.
    Destination destination = c.into_flag ? Destination(&flag) : Destination(&text);
    auto decoded = decode_result(c.object, destination);
    // Success maps to the empty text, so one comparison covers both outcomes, and a row that
    // expects an error fails if decoding succeeds.
    EXPECT_EQ(decoded ? "" : decoded.error().text(), c.error);
    EXPECT_EQ(text, c.text_after);
    EXPECT_EQ(flag, c.flag_after);
  }
}

}  // namespace
}  // namespace browser::actions
