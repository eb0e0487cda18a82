/*
 * Runs a browser session against a fake connection: the test reads what the router wrote through
 * the peer and feeds the reader replies, events or failures. Because execute_command blocks until
 * its reply, tests start it on the side, wait for the write, send the answer and then collect the
 * result. Waiting for the write first also guarantees that the reply listener is in place, since
 * it is added before the command is queued. Where nothing observable follows a message, a later
 * event serves as the marker that the reader has got past it.
 */
#include "browser/routing/browser_session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "browser/routing/page_session.h"
#include "browser/routing/test_fixture.h"
#include "core/signal.h"

namespace browser::routing {
namespace {

using test::error_reply;
using test::event;
using test::finish;
using test::json;
using test::reply;
using test::start;

class BrowserSessionTest : public test::SessionTest {
 protected:
  // Waits (bounded) for the lost-connection signal.
  bool wait_lost() {
    const core::Scope bound = core::Scope::background().child_with_deadline(
        std::chrono::steady_clock::now() + test::kPatience);
    return browser_->lost_connection()->wait(bound).has_value();
  }
};

// One counter serves both kinds of session: the browser takes id 1, the page id 2, the browser id
// 3, so the direct call to next_id() at the end yields 4.
TEST_F(BrowserSessionTest, IdsCountFromOneAcrossBrowserAndPageCommands) {
  auto first = start([&] { return browser_->execute_command(page_scope_, "Target.getTargets"); });
  std::vector<core::Message> written = peer_->wait_written(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id, 1);
  EXPECT_EQ(written[0].method, "Target.getTargets");
  EXPECT_EQ(written[0].session_id, "");
  EXPECT_FALSE(written[0].params.has_value()) << "no parameters, no params member";
  peer_->send(reply(1, {{"targetInfos", json::array()}}));
  core::Result<json> result = finish(first);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, json({{"targetInfos", json::array()}}));

  // Registration has to come before the page command, because the router forwards a message only
  // if its session id is in the routing table.
  core::Result<std::shared_ptr<PageSession>> page =
      register_page_session(*browser_, page_scope_, "T1", "S1");
  ASSERT_TRUE(page.has_value()) << page.error().text();
  page_ = *page;
  start_page_session(*page_, page_scope_, nullptr);

  auto second = start([&] { return page_->execute_command(page_scope_, "Runtime.enable"); });
  written = peer_->wait_written(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].id, 2);
  EXPECT_EQ(written[1].session_id, "S1");
  // The "S1" matters: with it the reader hands the reply to the router for the page session.
  // Without it, id 2 would go to the browser's own listeners.
  peer_->send(reply(2, json::object(), "S1"));
  result = finish(second);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, json::object());

  auto third = start([&] {
    return browser_->execute_command(page_scope_, "Target.setDiscoverTargets",
                                     {{"discover", true}});
  });
  written = peer_->wait_written(3);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2].id, 3);
  EXPECT_EQ(written[2].params, json({{"discover", true}}));
  // A nonzero id without a method is enough for the reader to treat the message as a reply;
  // send_and_wait turns the absent result into an empty object.
  core::Message bare;  // a reply without a result member
  bare.id = 3;
  peer_->send(bare);
  result = finish(third);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, json::object());

  EXPECT_EQ(browser_->next_id(), 4);
}

TEST_F(BrowserSessionTest, ConcurrentCommandsEachGetTheirOwnReply) {
  constexpr int kCommands = 8;
  std::vector<std::future<test::CommandResult>> pending;
  for (int n = 0; n < kCommands; ++n) {
    // Captured by value, since the loop changes n while the command may still be running.
    pending.push_back(start([this, n] {
      return browser_->execute_command(page_scope_, "Runtime.evaluate", {{"n", n}});
    }));
  }
  // The order of the writes need not follow n, as the commands race for ids and for the queue.
  // Only the parameter tells which command a written message belongs to.
  std::vector<core::Message> written = peer_->wait_written(kCommands);
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kCommands));
  std::set<std::int64_t> ids;
  for (const core::Message& m : written) ids.insert(m.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCommands)) << "ids are never reused";
  // Answer last to first, echoing each command's parameter.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    // If the command with n = 5 was given id 1, the reply to id 1 echoes 5, and pending[5] must
    // receive exactly that. A reply matched by arrival order instead of id would show up as a
    // wrong echo.
    peer_->send(reply(it->id, {{"echo", (*it->params)["n"]}}));
  }
  for (int n = 0; n < kCommands; ++n) {
    core::Result<json> result = finish(pending[static_cast<std::size_t>(n)]);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ((*result)["echo"], n);
  }
}

TEST_F(BrowserSessionTest, ErrorReplyBecomesTheProtocolError) {
  auto pending = start([&] { return browser_->execute_command(page_scope_, "DOM.getBoxModel"); });
  ASSERT_EQ(peer_->wait_written(1).size(), 1u);
  peer_->send(error_reply(1, -32000, "Could not compute box model."));
  core::Result<json> result = finish(pending);
  ASSERT_FALSE(result.has_value());
  // The text is built from both parts of the reply, message first and code in parentheses, while
  // the code also stays available as a number.
  EXPECT_EQ(result.error().text(), "Could not compute box model. (-32000)");
  EXPECT_EQ(result.error().kind(), core::ErrorKind::kProtocol);
  EXPECT_EQ(result.error().code(), -32000);
}

TEST_F(BrowserSessionTest, CommandWhoseScopeEndsReturnsItsReasonAndMissesTheLateReply) {
  // A child scope lets this command be abandoned without ending the page scope, which the session
  // and the next command still need.
  const core::Scope command_scope = page_scope_.child();
  auto pending = start([&] { return browser_->execute_command(command_scope, "Page.navigate"); });
  // The scope may end only after the write. Had it ended earlier, execute_command could have
  // returned without sending, and there would be no late reply to test.
  ASSERT_EQ(peer_->wait_written(1).size(), 1u);
  command_scope.end();
  core::Result<json> result = finish(pending);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");

  // The late reply is read and dropped; the session goes on.
  peer_->send(reply(1, {{"late", true}}));
  auto next = start([&] { return browser_->execute_command(page_scope_, "Page.navigate"); });
  std::vector<core::Message> written = peer_->wait_written(2);
  ASSERT_EQ(written.size(), 2u);
  // The abandoned command keeps id 1 for good, so the late reply to it cannot match this one.
  EXPECT_EQ(written[1].id, 2);
  peer_->send(reply(2, {{"late", false}}));
  result = finish(next);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // False shows that the second command got its own reply and not the late one, which carried
  // true.
  EXPECT_EQ(*result, json({{"late", false}}));
}

TEST_F(BrowserSessionTest, CommandInAnEndedScopeIsNotSent) {
  const core::Scope ended = page_scope_.child();
  ended.end();
  // Called directly on the test thread: with its scope already ended, the call returns before it
  // takes an id or touches the queue, so it cannot block.
  core::Result<json> result = browser_->execute_command(ended, "Input.dispatchMouseEvent");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
  // A later command is the first thing written.
  auto next = start([&] { return browser_->execute_command(page_scope_, "Target.getTargets"); });
  std::vector<core::Message> written = peer_->wait_written(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].method, "Target.getTargets");
  // Answers whatever id was written, so the test doesn't depend on whether the refused command
  // used one up.
  peer_->send(reply(written[0].id, json::object()));
  EXPECT_TRUE(finish(next).has_value());
}

// How the connection ends decides only whether a line is written; in every
// case the lost-connection signal rises, the router closes the connection,
// and a waiting command ends with the page scope that its owner then ends.
TEST(BrowserSessionLossTest, LostConnectionEndsWaitingCommandsWithThePageScope) {
  // `lose` makes the connection fail in one particular way; `log` holds the exact lines expected
  // from it, empty when the loss counts as a normal end.
  struct Case {
    const char* name;
    std::function<void(test::Peer&)> lose;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"read error",
       [](test::Peer& p) { p.fail_read(core::Error("read tcp: connection reset")); },
       {}},
      {"end of stream", [](test::Peer& p) { p.send_end_of_stream(); }, {}},
      {"invalid JSON",
       [](test::Peer& p) {
         // The error's kind, not its text, decides whether the reader logs it; the text only
         // reappears after the fixed prefix.
         p.fail_read(core::Error("invalid character 'x' looking for beginning of value",
                                 core::ErrorKind::kJsonSyntax));
       },
       {"ERROR: the browser's connection ends: invalid character 'x' looking for beginning of "
        "value"}},
      {"a frame the browser should not send",
       [](test::Peer& p) {
         p.fail_read(core::Error("websocket: masked frame from server",
                                 core::ErrorKind::kBadMessage));
       },
       {"ERROR: the browser's connection ends: websocket: masked frame from server"}},
      {"a message over the cap",
       [](test::Peer& p) {
         p.fail_read(core::Error("websocket: message too large (67108865 bytes, at most 67108864)",
                                 core::ErrorKind::kMessageTooLarge));
       },
       {"ERROR: the browser's connection ends: websocket: message too large (67108865 bytes, at "
        "most 67108864)"}},
      {"a stream cut inside a message",
       [](test::Peer& p) {
         // This is a failed read, not an orderly end of stream, yet it stays unlogged because
         // kEndOfStream is not among the three kinds the reader reports.
         p.fail_read(core::Error("unexpected EOF", core::ErrorKind::kEndOfStream));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the session, so it is destroyed after the session's threads have been joined
    // and can take any line they log.
    test::LogCapture log;
    const core::Scope page_scope = core::Scope::background().child();
    auto peer = std::make_shared<test::Peer>();
    BrowserSession browser(page_scope, std::make_unique<test::FakeConnection>(peer));

    auto pending = start([&] { return browser.execute_command(page_scope, "Page.navigate"); });
    // Makes sure the command is past the router and waiting for its reply when the connection
    // goes.
    ASSERT_EQ(peer->wait_written(1).size(), 1u);
    c.lose(*peer);
    // Derived from the background scope, not from page_scope, which must stay open here; the
    // deadline turns a missing signal into a failure rather than a hang.
    const core::Scope bound = core::Scope::background().child_with_deadline(
        std::chrono::steady_clock::now() + test::kPatience);
    ASSERT_TRUE(browser.lost_connection()->wait(bound).has_value());
    // Needs a wait of its own: the reader raises the signal before it ends the router's scope, and
    // the router closes the connection only after leaving its loop.
    EXPECT_TRUE(peer->wait_closed());
    EXPECT_FALSE(page_scope.ended()) << "the signal alone ends no scope";

    page_scope.end();  // what the loss watcher does on the signal
    core::Result<json> result = finish(pending);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "context canceled");
    // No wait is needed, because the reader logs before it raises the signal already seen above.
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST_F(BrowserSessionTest, WriteFailureIsLoggedAndTheRouterGoesOn) {
  peer_->fail_writes(core::Error("write tcp: broken pipe"));
  const core::Scope command_scope = page_scope_.child();
  auto failed = start([&] { return browser_->execute_command(command_scope, "Page.enable"); });
  // The logged line proves that the write was tried and failed. Only then is it right to end the
  // scope, which could otherwise keep the command out of the queue, and to let writes succeed
  // again.
  ASSERT_TRUE(log_.wait_for("ERROR: write tcp: broken pipe"));
  // Its reply can never come; only its scope ends the wait.
  command_scope.end();
  core::Result<json> result = finish(failed);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");

  peer_->fail_writes(std::nullopt);
  auto next = start([&] { return browser_->execute_command(page_scope_, "Page.enable"); });
  std::vector<core::Message> written = peer_->wait_written(1);
  // The failed write is not counted as written, so the second command is the first to appear,
  // though its id is 2.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id, 2);
  peer_->send(reply(2, json::object()));
  EXPECT_TRUE(finish(next).has_value());
}

TEST_F(BrowserSessionTest, MessagesWithoutIdOrMethodAreLoggedWhole) {
  // A session id alone does not make a page message: the reader also wants a method or a nonzero
  // id, so this one falls through to the malformed branch.
  core::Message session_only;
  session_only.session_id = "S1";
  peer_->send(session_only);
  peer_->send(core::Message{});  // what a ping reads as
  test::Recorder<std::string> seen;
  // Adding the listener after the two sends loses nothing, as malformed messages are not
  // dispatched to listeners.
  browser_->add_listener(page_scope_, test::recording_listener(seen));
  peer_->send(
      event("Target.targetCreated", {{"targetInfo", {{"targetId", "T"}, {"type", "page"}}}}));
  // The reader takes messages in order, so once this event is seen both earlier ones have been
  // logged and the log can be compared exactly.
  ASSERT_TRUE(seen.wait_for("Target.targetCreated"));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "ERROR: ignoring malformed incoming message (missing id or method): "
                "Message{ID:0, SessionID:\"S1\", Method:\"\", Params:nil, Result:nil, Error:nil}",
                "ERROR: ignoring malformed incoming message (missing id or method): "
                "Message{ID:0, SessionID:\"\", Method:\"\", Params:nil, Result:nil, Error:nil}",
            }));
  EXPECT_EQ(seen.values(), std::vector<std::string>{"Target.targetCreated"});
}

TEST_F(BrowserSessionTest, BrowserEventsThatCannotBeDecodedAreLoggedAndDropped) {
  test::Recorder<std::string> seen;
  browser_->add_listener(page_scope_, test::recording_listener(seen));
  core::Message bare = event("Target.targetCreated", nullptr);
  // Removes the member altogether, so that decoding meets absent params rather than a null value.
  bare.params.reset();
  peer_->send(event("X.y", json::object()));
  peer_->send(bare);
  // A valid event last shows that the reader carries on after a decoding failure, and marks the
  // point where both errors are in the log.
  peer_->send(
      event("Target.targetInfoChanged", {{"targetInfo", {{"targetId", "T"}, {"type", "page"}}}}));
  ASSERT_TRUE(seen.wait_for("Target.targetInfoChanged"));
  EXPECT_EQ(seen.values(), std::vector<std::string>{"Target.targetInfoChanged"});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ERROR: unknown command or event \"X.y\"",
                                                    "ERROR: msg missing params or result"}));
}

TEST_F(BrowserSessionTest, ListenersRunInOrderUntilTheirScopeEnds) {
  test::Recorder<std::string> calls;
  const core::Scope ended = page_scope_.child();
  ended.end();
  const core::Scope first_only = page_scope_.child();
  browser_->add_listener(ended, [&](const Inbound&) { calls.add("ended"); });
  // Using item.event unchecked works because this test sends only events; for a reply the pointer
  // would be null.
  browser_->add_listener(page_scope_,
                         [&](const Inbound& item) { calls.add("a " + item.event->method); });
  browser_->add_listener(first_only, [&](const Inbound& item) {
    calls.add("b " + item.event->method);
    // Ending its own scope inside the call affects later items only: "c" still runs for the first
    // event, and the second goes to "a" and "c" alone.
    first_only.end();
  });
  browser_->add_listener(page_scope_,
                         [&](const Inbound& item) { calls.add("c " + item.event->method); });
  peer_->send(event("Target.targetDestroyed", {{"targetId", "T"}}));
  peer_->send(event("Target.targetCrashed", {{"targetId", "T"}}));
  // The last listener's call for the last event: once it is recorded, no further call can be
  // outstanding.
  ASSERT_TRUE(calls.wait_for("c Target.targetCrashed"));
  EXPECT_EQ(calls.values(),
            (std::vector<std::string>{"a Target.targetDestroyed", "b Target.targetDestroyed",
                                      "c Target.targetDestroyed", "a Target.targetCrashed",
                                      "c Target.targetCrashed"}));
}

TEST_F(BrowserSessionTest, DestroyedWithoutScopeEndStopsItsThreadsAndClosesTheConnection) {
  test::Recorder<std::string> seen;
  browser_->add_listener(page_scope_, test::recording_listener(seen));
  peer_->send(event("Target.targetDestroyed", {{"targetId", "T"}}));
  // Shows that the reader is up and has delivered a message, so the destructor has to stop a
  // session in use.
  ASSERT_TRUE(seen.wait_for("Target.targetDestroyed"));
  std::weak_ptr<BrowserSession> watch = browser_;
  browser_.reset();
  // Expiry proves that browser_ was the last owner, so the destructor has run, joins included, by
  // the time reset() returns.
  EXPECT_TRUE(watch.expired());
  // Checked without waiting, since the router closes the connection before its thread ends and the
  // destructor joins that thread.
  EXPECT_TRUE(peer_->closed());
  // The destructor ends only the session's own child scope; the page scope above it is left to its
  // owner.
  EXPECT_FALSE(page_scope_.ended());
}

}  // namespace
}  // namespace browser::routing
