/*
 * Pins down the exact wire text and error behaviour of encode_message and decode_message. Encoding
 * is checked by comparing whole strings, so member order, spacing and the closing line feed all
 * count. Decoding is checked on the members of the result, and for refused input on the error's
 * kind and, where this code words it, its text. The nesting tests build their input at run time to
 * land exactly on either side of the limit. A last test sends one message through both functions.
 */
#include "browser/connection/message_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace browser::connection {
namespace {

using nlohmann::json;

TEST(EncodeMessage, MemberOrderAndLeftOutRules) {
  // Builds a message from an empty one, so a table row names only the members it sets and the
  // others keep their defaults, which the encoder then leaves out.
  const auto with = [](auto fill) {
    core::Message m;
    fill(m);
    return m;
  };
  struct Case {
    const char* name;
    core::Message message;
    const char* wire;
  };
  const Case cases[] = {
      {"browser command without params",
       with([](core::Message& m) { m.id = 1, m.method = "Target.getTargets"; }),
       "{\"id\":1,\"method\":\"Target.getTargets\"}\n"},
      {"page command, all members in order",
       with([](core::Message& m) {
         // Assigned in the reverse of the wire order: the order of the output is fixed by the
         // encoder and owes nothing to the caller.
         m.error = core::ProtocolError{-32000, "x"};
         // A braced list of pairs that start with a string becomes a JSON object, here {"b":1},
         // not an array.
         m.result = json{{"b", 1}};
         m.params = json{{"a", true}};
         m.method = "DOM.enable";
         m.session_id = "S1";
         m.id = 7;
       }),
       "{\"id\":7,\"sessionId\":\"S1\",\"method\":\"DOM.enable\",\"params\":{\"a\":true},"
       "\"result\":{\"b\":1},\"error\":{\"code\":-32000,\"message\":\"x\"}}\n"},
      {"empty params and result left out",
       with([](core::Message& m) {
         m.id = 2, m.method = "M", m.params = json::object(), m.result = json::array();
       }),
       "{\"id\":2,\"method\":\"M\"}\n"},
      {"null and empty string left out",
       with([](core::Message& m) { m.id = 3, m.params = json(nullptr), m.result = json(""); }),
       "{\"id\":3}\n"},
      {"falsy but not empty values kept",
       with([](core::Message& m) { m.params = json(0), m.result = json(false); }),
       "{\"params\":0,\"result\":false}\n"},
      {"empty message", core::Message{}, "{}\n"},
      {"negative id", with([](core::Message& m) { m.id = -5; }), "{\"id\":-5}\n"},
      {"escapes", with([](core::Message& m) { m.method = "a\"b\\c\n"; }),
       "{\"method\":\"a\\\"b\\\\c\\n\"}\n"},
      {"invalid UTF-8 replaced",
       with([](core::Message& m) {
         // 0xFF can't occur in UTF-8, and 0xC3 starts a two-byte sequence that is cut off here.
         // Either one turns into a single U+FFFD (EF BF BD), inside params as well as in the plain
         // text members.
         m.method = "a\xff";
         m.params = json{{"t", "b\xc3"}};
       }),
       "{\"method\":\"a\xef\xbf\xbd\",\"params\":{\"t\":\"b\xef\xbf\xbd\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_message(c.message), c.wire);
  }
}

TEST(DecodeMessage, ReadsEveryMember) {
  auto m = decode_message(
      R"({"id":12,"sessionId":"S","method":"Page.x","params":{"a":[1]},"result":{},)"
      R"("error":{"code":-32000,"message":"Could not compute box model.","data":"d"},"extra":1})");
  // An assertion rather than an expectation, since the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, 12);
  EXPECT_EQ(m->session_id, "S");
  EXPECT_EQ(m->method, "Page.x");
  ASSERT_TRUE(m->params);
  EXPECT_EQ(*m->params, (json{{"a", {1}}}));
  // An empty object is there: events without parameters arrive like this.
  ASSERT_TRUE(m->result);
  EXPECT_EQ(*m->result, json::object());
  ASSERT_TRUE(m->error);
  EXPECT_EQ(m->error->code, -32000);
  EXPECT_EQ(m->error->message, "Could not compute box model.");
  EXPECT_EQ(core::Error::protocol(m->error->code, m->error->message).text(),
            "Could not compute box model. (-32000)");
}

TEST(DecodeMessage, AbsentAndNullMembers) {
  // Names match by exact case, so "ID" and "Method" are ignored as unknown members and id and
  // method keep their defaults.
  auto m = decode_message(R"({"ID":3,"Method":"x","id":null,"error":null,"params":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, 0);
  EXPECT_EQ(m->method, "");
  EXPECT_FALSE(m->error);
  EXPECT_FALSE(m->result);
  ASSERT_TRUE(m->params);  // kept for the receiver, as it came
  EXPECT_TRUE(m->params->is_null());
}

TEST(DecodeMessage, InvalidUtf8BecomesReplacementCharacter) {
  // The whole text is repaired before parsing, because the JSON parser would reject the raw bytes.
  // 0xFF and 0xFE are replaced one by one, giving two U+FFFD.
  auto m = decode_message("{\"method\":\"a\xff\xfe\",\"params\":{\"t\":\"\xc3\"}}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->method, "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ((*m->params)["t"], "\xef\xbf\xbd");
}

TEST(DecodeMessage, Failures) {
  struct Case {
    const char* name;
    const char* text;
    core::ErrorKind kind;
    const char* error;  // exact text, or null to only check the kind
  };
  // The large id is 2^63, one more than int64 can hold; it parses as an unsigned number and is
  // caught by the range check. 1.5 parses as a floating-point number, which is refused, not
  // rounded.
  const Case cases[] = {
      {"not JSON", "{\"id\":1", core::ErrorKind::kJsonSyntax, nullptr},
      {"empty", "", core::ErrorKind::kJsonSyntax, nullptr},
      {"trailing garbage", "{} x", core::ErrorKind::kJsonSyntax, nullptr},
      {"not an object", "[1]", core::ErrorKind::kBadMessage,
       "cannot decode array into a DevTools message"},
      {"id a string", R"({"id":"1"})", core::ErrorKind::kBadMessage,
       "cannot decode string into member \"id\" of type int64"},
      {"id fractional", R"({"id":1.5})", core::ErrorKind::kBadMessage,
       "cannot decode number into member \"id\" of type int64"},
      {"id too large", R"({"id":9223372036854775808})", core::ErrorKind::kBadMessage,
       "cannot decode number into member \"id\" of type int64"},
      {"method a number", R"({"method":5})", core::ErrorKind::kBadMessage,
       "cannot decode number into member \"method\" of type string"},
      {"sessionId an object", R"({"sessionId":{}})", core::ErrorKind::kBadMessage,
       "cannot decode object into member \"sessionId\" of type string"},
      {"error a string", R"({"error":"x"})", core::ErrorKind::kBadMessage,
       "cannot decode string into member \"error\" of type object"},
      {"error code a string", R"({"error":{"code":"x"}})", core::ErrorKind::kBadMessage,
       "cannot decode string into member \"code\" of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_message(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), c.kind);
    // The wording of a syntax error comes from the JSON library, so those rows leave the text null
    // and pin only the kind.
    if (c.error != nullptr) {
      EXPECT_EQ(m.error().text(), c.error);
    }
    EXPECT_FALSE(m.error().text().empty());
  }
}

TEST(DecodeMessage, SyntaxErrorTextSaysWhere) {
  // The stray x is the seventh character, hence column 7 below. The position must survive when the
  // library's bracketed prefix is cut off.
  auto m = decode_message("{\"id\":x}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().find("[json.exception"), std::string::npos);
  EXPECT_NE(m.error().text().find("column 7"), std::string::npos) << m.error().text();
}

// A reply whose result is `depth` arrays, one inside the other.
std::string nested_reply(std::size_t depth) {
  // The outer object is at depth 0, so the innermost of 1000 arrays is at depth 1000, the last one
  // allowed. It stays empty because a value inside it would count as one level deeper.
  return "{\"id\":1,\"result\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// An event whose params are `depth` objects, one inside the other.
std::string nested_event(std::size_t depth) {
  std::string text = "{\"method\":\"m\",\"params\":";
  // Opens depth - 1 objects; the "{}" after the loop is the last one. A depth of 3 gives
  // {"a":{"a":{}}}. The depth must be at least 1, or depth - 1 wraps around.
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text + "}";
}

TEST(DecodeMessage, RefusesDeepNestingWithoutOverflowingTheStack) {
  struct Case {
    const char* name;
    // Owns its text, unlike the tables above: the inputs are temporaries that a plain pointer
    // would outlive.
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"at the limit", nested_reply(1000), true},
      {"one level more", nested_reply(1001), false},
      {"objects at the limit", nested_event(1000), true},
      {"objects one level more", nested_event(1001), false},
      // Deep enough to overflow the stack on any copy of the value.
      {"far deeper", nested_reply(500000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_message(c.text);
    EXPECT_EQ(m.has_value(), c.readable);
    if (!m) {
      EXPECT_EQ(m.error().kind(), core::ErrorKind::kJsonSyntax);
      EXPECT_EQ(m.error().text(), "message nests deeper than 1000 levels");
    }
  }
}

TEST(MessageCodec, RoundTrip) {
  core::Message m;
  m.id = 9;
  m.session_id = "abc";
  m.method = "Runtime.evaluate";
  // The null inside the array must survive: the encoder's rule for leaving out empty values looks
  // only at params as a whole, not at what it contains.
  m.params = json{{"expression", "self"}, {"n", {1, 2.5, nullptr}}};
  // The encoded text still ends in its line feed, which the parser accepts as trailing white
  // space.
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 9);
  EXPECT_EQ(back->session_id, "abc");
  EXPECT_EQ(back->method, "Runtime.evaluate");
  EXPECT_EQ(*back->params, *m.params);
}

}  // namespace
}  // namespace browser::connection
