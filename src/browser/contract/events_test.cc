/*
 * Checks which messages decode_event accepts, which it refuses and with what text, and what it
 * fills in, along with the two helpers that work on method names. Messages come from event(), or
 * are built by hand where params must be absent. Temporaries reach the overload that takes the
 * parameters over and named messages the copying one, so both are exercised.
 */
#include "browser/contract/events.h"

#include <gtest/gtest.h>

namespace browser::contract {
namespace {

// Always sets params, even for "{}", so it cannot stand for a message without them. Malformed JSON
// makes parse throw, which fails the calling test.
core::Message event(std::string method, std::string params) {
  core::Message m;
  m.method = std::move(method);
  m.params = nlohmann::json::parse(params);
  return m;
}

TEST(DecodeEvent, RejectsUnknownMethodsAndMissingParameters) {
  auto unknown = decode_event(event("Page.noSuchThing", "{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown command or event \"Page.noSuchThing\"");

  // The method has to be a known one here, because the name is checked before the parameters.
  core::Message bare;
  bare.method = "DOM.documentUpdated";
  auto missing = decode_event(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "msg missing params or result");
}

// The browser sends "params":{} for events without parameters; that must
// decode, or no document is ever fetched.
TEST(DecodeEvent, EmptyParamsObjectIsPresent) {
  auto e = decode_event(event("DOM.documentUpdated", "{}"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<DocumentUpdated>(e->data));
}

TEST(DecodeEvent, FallsBackToResultWhenParamsAreAbsent) {
  core::Message m;
  m.method = "Page.frameStoppedLoading";
  m.result = nlohmann::json::parse(R"({"frameId":"F"})");
  auto e = decode_event(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<FrameStoppedLoading>(e->data).frame_id, "F");
}

TEST(DecodeEvent, ReadsTheMembersThatAreUsed) {
  // The members request and extra are not read by the decoder; they must not make it fail.
  auto rws = decode_event(event("Network.requestWillBeSent",
                                R"({"requestId":"R","loaderId":"R","frameId":"F","type":"Document",
                                    "request":{"url":"http://x/"},"extra":1})"));
  ASSERT_TRUE(rws);
  const auto& r = std::get<RequestWillBeSent>(rws->data);
  EXPECT_EQ(r.request_id, "R");
  EXPECT_EQ(r.loader_id, "R");
  EXPECT_EQ(r.frame_id, "F");
  EXPECT_EQ(r.type, "Document");

  auto nav = decode_event(event("Page.frameNavigated", R"({"frame":{"id":"C","parentId":"T"},"type":"Navigation"})"));
  ASSERT_TRUE(nav);
  EXPECT_EQ(std::get<FrameNavigated>(nav->data).parent_id, "T");

  auto ctx = decode_event(event("Runtime.executionContextCreated",
                                R"({"context":{"id":3,"auxData":{"frameId":"F","isDefault":true}}})"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(std::get<ExecutionContextCreated>(ctx->data).id, 3);
  ASSERT_TRUE(std::get<ExecutionContextCreated>(ctx->data).aux_data);

  auto inline_style = decode_event(event("DOM.inlineStyleInvalidated", R"({"nodeIds":[]})"));
  ASSERT_TRUE(inline_style);
  EXPECT_EQ(std::get<NodeTouched>(inline_style->data).node_id, 0);

  // A known event with no entry in the decoder table still succeeds, with no typed data.
  auto other = decode_event(event("Network.policyUpdated", "{}"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(other->data));
}

// The cases reach different checks: text, integer, nodes, flag and object in turn, and lastly the
// test for an object at the top level, as the decoder of DOM.documentUpdated reads no members.
TEST(DecodeEvent, MembersOfTheWrongTypeFail) {
  struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {"Page.lifecycleEvent", R"({"frameId":5})"},
      {"DOM.setChildNodes", R"({"parentId":"x","nodes":[]})"},
      {"DOM.setChildNodes", R"({"parentId":1,"nodes":{}})"},
      {"Network.loadingFailed", R"({"requestId":"R","canceled":"yes"})"},
      {"Page.frameNavigated", R"({"frame":[]})"},
      {"DOM.documentUpdated", R"([])"},
  };
  for (const auto& c : cases) {
    // All cases share the assertions below, so the trace is what tells which one failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto e = decode_event(event(c.method, c.params));
    ASSERT_FALSE(e);
    // Only the common part is compared, since a bad member and bad parameters as a whole are
    // worded differently after it.
    EXPECT_NE(e.error().text().find("cannot unmarshal"), std::string::npos) << e.error().text();
  }
}

TEST(KnownEvents, CoverTheProtocolOfTheInstalledBrowser) {
  // These names depend on the included event list and may need changing when that list does.
  EXPECT_TRUE(is_known_event("DOM.topLayerElementsUpdated"));
  EXPECT_TRUE(is_known_event("Page.frameStartedNavigating"));
  EXPECT_TRUE(is_known_event("Accessibility.loadComplete"));  // first of the list
  EXPECT_FALSE(is_known_event("Page.navigate"));  // a command, not an event
  EXPECT_FALSE(is_known_event("page.lifecycleEvent"));
  EXPECT_EQ(domain_of("Runtime.executionContextsCleared"), "Runtime");
  EXPECT_EQ(domain_of("NoDot"), "NoDot");
}

}  // namespace
}  // namespace browser::contract
