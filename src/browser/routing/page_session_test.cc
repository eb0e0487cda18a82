/*
 * Tests the page session with the test playing the browser: peer_ sends messages in and shows the
 * commands written, while recorders and log_ show what came of them. Delivery happens on other
 * tasks, so the tests wait for a recorded item, a reply or a written command before they assert.
 * Where something must not happen, a later message on the same path often serves as a marker that
 * the earlier ones have been handled.
 */
#include "browser/routing/page_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/routing/test_fixture.h"

namespace browser::routing {
namespace {

using test::error_reply;
using test::event;
using test::finish;
using test::json;
using test::reply;
using test::start;

class PageSessionTest : public test::SessionTest {
 protected:
  // Registers and starts a page session for `session_id` whose listener
  // records into `seen`.
  std::shared_ptr<PageSession> open_page(const std::string& session_id,
                                         test::Recorder<std::string>& seen,
                                         StateSink sink = nullptr) {
    // The target ID is derived from the session ID: "S1" is registered as target "T-S1".
    core::Result<std::shared_ptr<PageSession>> page =
        register_page_session(*browser_, page_scope_, "T-" + session_id, session_id);
    if (!page) {
      // The ASSERT macros need a function returning void, so the failure is recorded by hand and
      // callers check for null.
      ADD_FAILURE() << page.error().text();
      return nullptr;
    }
    (*page)->add_listener(page_scope_, test::recording_listener(seen));
    // Started after the listener is in place, so the first event cannot slip past it; messages
    // that arrive earlier wait in the inbound queue.
    start_page_session(**page, page_scope_, std::move(sink));
    return *page;
  }

  static core::Message frame_started(const std::string& session_id, const std::string& frame) {
    return event("Page.frameStartedLoading", {{"frameId", frame}}, session_id);
  }
};

TEST_F(PageSessionTest, RegistrationNeedsBothIdsAndALivePageScope) {
  core::Result<std::shared_ptr<PageSession>> page =
      register_page_session(*browser_, page_scope_, "", "S1");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().text(), "empty target ID");
  page = register_page_session(*browser_, page_scope_, "T1", "");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().text(), "empty session ID");
  page_scope_.end();
  // Both IDs are valid now, so only the ended scope can fail the call. Its reason comes back
  // unchanged from the router queue or from the wait for entry.
  page = register_page_session(*browser_, page_scope_, "T1", "S1");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().text(), "context canceled");
}

TEST_F(PageSessionTest, PageMessagesGoToTheirOwnSessionAndUnknownOnesAreDropped) {
  test::Recorder<std::string> one;
  test::Recorder<std::string> two;
  auto page_one = open_page("S1", one);
  auto page_two = open_page("S2", two);
  ASSERT_TRUE(page_one && page_two);
  EXPECT_EQ(page_one->target_id(), "T-S1");
  EXPECT_EQ(page_one->session_id(), "S1");

  // The command blocks until its reply arrives, so it runs aside while this thread acts as the
  // browser.
  auto pending = start([&] { return page_two->execute_command(page_scope_, "DOM.enable"); });
  std::vector<core::Message> written = peer_->wait_written(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].session_id, "S2");

  peer_->send(frame_started("S1", "F1"));
  peer_->send(frame_started("S9", "F9"));  // a session the browser attached on its own
  // Carries the ID of the one command written here and the session that sent it; the router must
  // match the session for the reply to reach page two.
  peer_->send(reply(1, {{"for", "S2"}}, "S2"));
  peer_->send(event("Page.frameStoppedLoading", {{"frameId", "F1"}}, "S1"));

  core::Result<json> result = finish(pending);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, json({{"for", "S2"}}));
  EXPECT_EQ(one.wait_count(2),
            (std::vector<std::string>{"Page.frameStartedLoading", "Page.frameStoppedLoading"}));
  // No wait is needed: the recording listener was added before the command's reply listener, so it
  // had recorded the reply before the command could return. The exact list also shows that neither
  // S1's nor S9's events came here.
  EXPECT_EQ(two.values(), std::vector<std::string>{"reply 1"});
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PageSessionTest, PageErrorReplyCarriesItsText) {
  test::Recorder<std::string> seen;
  page_ = open_page("S1", seen);
  ASSERT_TRUE(page_);
  auto pending = start([&] { return page_->execute_command(page_scope_, "DOM.getBoxModel"); });
  ASSERT_EQ(peer_->wait_written(1).size(), 1u);
  // An error reply has a nonzero ID like any other, so the event loop gives it to the listeners
  // without decoding it as an event.
  peer_->send(error_reply(1, -32000, "Could not compute box model.", "S1"));
  core::Result<json> result = finish(pending);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Could not compute box model. (-32000)");
}

TEST_F(PageSessionTest, PageEventsThatCannotBeDecoded) {
  test::Recorder<std::string> seen;
  page_ = open_page("S1", seen);
  ASSERT_TRUE(page_);
  core::Message bare = event("Page.frameAttached", nullptr, "S1");
  // Removes the params altogether, so decoding fails on their absence and not on their content.
  bare.params.reset();
  peer_->send(event("X.y", json::object(), "S1"));  // unknown: silently
  peer_->send(bare);
  // The frame ID is a number where the event needs a string.
  peer_->send(event("Page.lifecycleEvent", {{"frameId", 7}}, "S1"));
  peer_->send(frame_started("S1", "F1"));
  // The valid event was sent last on the same session, and the event task works in order, so the
  // three before it are done by now.
  ASSERT_TRUE(seen.wait_for("Page.frameStartedLoading"));
  EXPECT_EQ(seen.values(), std::vector<std::string>{"Page.frameStartedLoading"});
  std::vector<std::string> lines = log_.lines();
  // Three events failed to reach the listener but only two left a line: X.y is skipped as unknown
  // before any decoding.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR: could not unmarshal event: msg missing params or result");
  EXPECT_TRUE(lines[1].starts_with("ERROR: could not unmarshal event: ")) << lines[1];
}

TEST_F(PageSessionTest, ListenersSeeEventsBeforeTheStateAndOnlyPageRuntimeDomReachIt) {
  test::Recorder<std::string> order;
  core::Result<std::shared_ptr<PageSession>> page =
      register_page_session(*browser_, page_scope_, "T1", "S1");
  ASSERT_TRUE(page.has_value());
  page_ = *page;
  page_->add_listener(page_scope_,
                      [&](const Inbound& item) { order.add("listener " + item.event->method); });
  start_page_session(*page_, page_scope_,
                     [&](const contract::Event& e) { order.add("state " + e.method); });

  peer_->send(frame_started("S1", "F1"));
  peer_->send(event("Network.responseReceived", {{"requestId", "R1"}}, "S1"));
  peer_->send(event("Target.targetInfoChanged",
                    {{"targetInfo", {{"targetId", "T1"}, {"type", "page"}}}}, "S1"));
  peer_->send(event("Runtime.executionContextsCleared", json::object(), "S1"));
  peer_->send(event("DOM.documentUpdated", json::object(), "S1"));
  // The last event sent is also the last to enter the state queue, so everything before it has
  // been recorded on both sides.
  ASSERT_TRUE(order.wait_for("state DOM.documentUpdated"));

  std::vector<std::string> seen = order.values();
  std::vector<std::string> state;
  for (const std::string& s : seen) {
    if (s.starts_with("state ")) state.push_back(s);
  }
  // Network and Target events stop at the listeners, because the event loop queues only the three
  // domains expected here.
  EXPECT_EQ(state, (std::vector<std::string>{"state Page.frameStartedLoading",
                                             "state Runtime.executionContextsCleared",
                                             "state DOM.documentUpdated"}));
  for (const std::string& s : state) {
    // Drops the six characters of "state ", so "state DOM.documentUpdated" is looked up as
    // "listener DOM.documentUpdated". A missing listener entry would be found at the end and fail
    // the comparison too.
    const std::string listener = "listener " + s.substr(6);
    auto at_listener = std::find(seen.begin(), seen.end(), listener);
    auto at_state = std::find(seen.begin(), seen.end(), s);
    EXPECT_LT(at_listener - seen.begin(), at_state - seen.begin()) << s;
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "listener Network.responseReceived"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "listener Target.targetInfoChanged"), seen.end());
}

// The page state fetches the document from inside the sink while the page
// goes on sending events. However many pile up meanwhile, the fetch's reply
// must still get through.
TEST_F(PageSessionTest, StateSinkWaitingForAReplyDoesNotStallTheEventTask) {
  constexpr int kBurst = 2000;  // more than every bounded queue on the way
  test::Recorder<std::string> applied;
  // Set on the state task before the event is recorded, and read here only after wait_count has
  // seen that event.
  std::optional<core::Result<json>> fetched;
  core::Result<std::shared_ptr<PageSession>> page =
      register_page_session(*browser_, page_scope_, "T1", "S1");
  ASSERT_TRUE(page.has_value());
  page_ = *page;
  // A plain pointer, since a shared one captured in the sink would make the page session own
  // itself and never be destroyed.
  PageSession* session = page_.get();
  start_page_session(*page_, page_scope_, [&, session](const contract::Event& e) {
    if (e.method == "DOM.documentUpdated") {
      fetched = session->execute_command(page_scope_, "DOM.getDocument", {{"pierce", false}});
    }
    applied.add(e.method);
  });

  peer_->send(event("DOM.documentUpdated", json::object(), "S1"));
  // Once the command is written, the sink is inside execute_command, so the whole burst arrives
  // while the state task is occupied.
  std::vector<core::Message> written = peer_->wait_written(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].method, "DOM.getDocument");
  for (int i = 0; i < kBurst; ++i) peer_->send(frame_started("S1", "F" + std::to_string(i)));
  // Sent behind the burst: the event task must move all 2000 events to the state queue before it
  // reaches this reply. With a bounded state queue it would block in put() and the sink would wait
  // on.
  peer_->send(reply(written[0].id, {{"root", {{"nodeId", 1}}}}, "S1"));

  // The 2000 frame events plus the one DOM.documentUpdated make 2001.
  std::vector<std::string> seen = applied.wait_count(kBurst + 1);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBurst + 1));
  // The sink records an event only after its fetch returns and handles one at a time, so the burst
  // cannot overtake the first event.
  EXPECT_EQ(seen.front(), "DOM.documentUpdated");
  ASSERT_TRUE(fetched.has_value());
  ASSERT_TRUE(fetched->has_value()) << (*fetched).error().text();
  EXPECT_EQ(**fetched, json({{"root", {{"nodeId", 1}}}}));
}

TEST_F(PageSessionTest, RegisteringASessionIdTwiceReplacesTheOlderSession) {
  test::Recorder<std::string> older;
  test::Recorder<std::string> newer;
  auto first = open_page("S1", older);
  page_ = open_page("S1", newer);
  ASSERT_TRUE(first && page_);
  // The duplicate is logged, yet the second registration succeeds and takes over the routing.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"ERROR: executor for \"S1\" already exists"});
  peer_->send(frame_started("S1", "F1"));
  ASSERT_TRUE(newer.wait_for("Page.frameStartedLoading"));
  first.reset();  // joins its event task: whatever it had is delivered by now
  EXPECT_TRUE(older.values().empty());
}

TEST_F(PageSessionTest, DetachRemovesTheSessionAndAnUnknownOneIsLogged) {
  test::Recorder<std::string> page_seen;
  test::Recorder<std::string> browser_seen;
  page_ = open_page("S1", page_seen);
  ASSERT_TRUE(page_);
  browser_->add_listener(page_scope_, test::recording_listener(browser_seen));

  // Detach events come without a session of their own; the sessionId in the params names the page
  // to remove.
  peer_->send(event("Target.detachedFromTarget", {{"sessionId", "S9"}}));
  peer_->send(event("Target.detachedFromTarget", {{"sessionId", "S1"}}));
  peer_->send(frame_started("S1", "F1"));  // after the detach: nowhere to go
  // A browser event read after both detaches: by then the reader has handed
  // both removals to the router, ahead of the registration below.
  peer_->send(event("Target.targetDestroyed", {{"targetId", "T-S1"}}));
  ASSERT_TRUE(browser_seen.wait_for("Target.targetDestroyed"));

  test::Recorder<std::string> again;
  auto second = open_page("S1", again);  // no "already exists": S1 was removed
  ASSERT_TRUE(second);
  peer_->send(event("Page.frameStoppedLoading", {{"frameId", "F1"}}, "S1"));
  ASSERT_TRUE(again.wait_for("Page.frameStoppedLoading"));
  // The frame event sent after the detach must not turn up here either, although the new session
  // uses the same ID.
  EXPECT_EQ(again.values(), std::vector<std::string>{"Page.frameStoppedLoading"});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"ERROR: executor for \"S9\" doesn't exist"});
  // Destroying the page joins its event task, so the recorder below can no longer change.
  page_.reset();
  EXPECT_TRUE(page_seen.values().empty());
}

TEST_F(PageSessionTest, ListenerAddedWithAnEndedScopeIsNeverCalled) {
  test::Recorder<std::string> live;
  page_ = open_page("S1", live);
  ASSERT_TRUE(page_);
  // A child scope, so that ending it leaves the page scope and the page's tasks running.
  const core::Scope ended = page_scope_.child();
  ended.end();
  test::Recorder<std::string> dead;
  page_->add_listener(ended, test::recording_listener(dead));
  peer_->send(frame_started("S1", "F1"));
  ASSERT_TRUE(live.wait_for("Page.frameStartedLoading"));
  EXPECT_TRUE(dead.values().empty());
}

TEST_F(PageSessionTest, PageSessionKeepsItsBrowserSessionAliveWithoutACycle) {
  test::Recorder<std::string> seen;
  page_ = open_page("S1", seen);
  ASSERT_TRUE(page_);
  std::weak_ptr<BrowserSession> browser = browser_;
  // Drops the fixture's reference; the one held by the page session must now keep the browser
  // session alive.
  browser_.reset();
  ASSERT_FALSE(browser.expired());

  auto pending = start([&] { return page_->execute_command(page_scope_, "Page.enable"); });
  ASSERT_EQ(peer_->wait_written(1).size(), 1u);
  peer_->send(reply(1, json::object(), "S1"));
  // Also ensures the command has returned, as it must have before the page is destroyed below.
  EXPECT_TRUE(finish(pending).has_value());

  // Destroyed while the page scope still runs: both sessions stop their
  // threads and nothing keeps either alive.
  page_.reset();
  // The browser session holds no reference back to the page, so releasing the page releases the
  // last owner.
  EXPECT_TRUE(browser.expired());
  EXPECT_TRUE(peer_->closed());
  EXPECT_FALSE(page_scope_.ended());
}

}  // namespace
}  // namespace browser::routing
