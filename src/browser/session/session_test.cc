// The page scope against a scripted browser: the real launch code starts a
// fake browser executable (a shell script that names the endpoint of a
// scripted WebSocket peer and then sleeps), and the peer answers the
// commands like the installed browser does in the recordings.

#include "browser/session/session.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/launch/launch.h"
#include "browser/routing/routing.h"
#include "browser/session/test_env.h"
#include "tests/support/ws_peer.h"

namespace browser::session {
namespace {

using nlohmann::json;
using testing::TempDir;

// The page in the recorded discovery. Tests expect this id in the attach command and from the page
// session, and also as the top frame id, since the page state knows nothing but the target id
// after start-up.
constexpr char kPageTarget[] = "B95452FD8279CBD034728577AB6584B1";
// Handed out in the reply to Target.attachToTarget; page-level commands must then carry it as a
// top-level "sessionId" beside "id" and "method".
constexpr char kSessionId[] = "64257FE68EA8C362C57BE092C4BD8E21";

// Builds the targetInfo object that target events carry. The tests vary id, type, url and
// attached; the other fields are the same for each target.
json target_info(const std::string& id, const std::string& type, const std::string& url,
                 bool attached = false) {
  return json{{"targetId", id},       {"type", type},          {"title", ""},
              {"url", url},           {"attached", attached},  {"canAccessOpener", false},
              {"browserContextId", "0B8A4C3BFE843D7324C8690CCC5E6D07"}};
}
// Leaves out any sessionId. reply_loop adds one when the event belongs to a page-level command, so
// the same event can be sent at either level.
json target_event(const std::string& method, const json& info) {
  return json{{"method", method}, {"params", {{"targetInfo", info}}}};
}

// What the installed browser reported after discovery was switched on: two
// omnibox pop-ups of its own UI, then the page.
std::vector<json> recorded_discovery() {
  // The page comes last on purpose: a client that took the first reported target would attach to a
  // pop-up, and the check on the attach command would fail.
  return {
      target_event("Target.targetCreated",
                   target_info("96142A772924697EA4A259C37E2BD60D", "browser_ui",
                               "chrome://omnibox-popup.top-chrome/omnibox_popup_aim.html")),
      target_event("Target.targetCreated",
                   target_info("AC1020559D69F46A74017AA28EF71A43", "browser_ui",
                               "chrome://omnibox-popup.top-chrome/")),
      target_event("Target.targetCreated", target_info(kPageTarget, "page", "about:blank")),
  };
}

// A DevTools peer that answers like the browser: events first, then the
// reply, each reply a moment after the command on a thread of its own, so
// that a client that sends its next command before the reply to the one
// before is caught (the command arrives while a reply is outstanding).
class FakeBrowser {
 public:
  // What the fake does for one command. A default-constructed Reply means plain success: no
  // events, then an empty result.
  struct Reply {
    std::vector<json> events;          // sent before the reply, in the command's session
    std::vector<json> browser_events;  // sent before those, at browser level
    // An empty object and not a null value, so a command without a case of its own in reply_for is
    // acknowledged with "result": {}.
    json result = json::object();
    std::optional<json> error;  // {"code":..., "message":...} instead of the result
    bool never = false;         // no reply at all
  };

  // Two threads take part: the peer's serve thread queues commands in on_message, and the replier
  // takes them off the queue and answers. Both start in the body, once the members they use are
  // constructed.
  FakeBrowser() {
    peer_.serve([this](const json& message, test_support::WsPeer&) { on_message(message); });
    replier_ = std::jthread([this](std::stop_token stop) { reply_loop(stop); });
  }
  // The replier uses the peer, the mutex and the queue, so it is joined before any member is
  // destroyed. The stop request wakes its wait; commands still queued are answered first, because
  // the wait returns true while the queue is not empty.
  ~FakeBrowser() {
    replier_.request_stop();
    replier_.join();
  }

  std::string endpoint() const { return peer_.endpoint("/devtools/browser/x"); }

  // Before the first run.
  void set_discovery(std::vector<json> events) {
    std::lock_guard lock(mu_);
    discovery_ = std::move(events);
  }
  void set_global_class(std::string name) {
    std::lock_guard lock(mu_);
    global_class_ = std::move(name);
  }
  // Replaces the whole answer, events included, for commands of this method that arrive from now
  // on. A command already queued keeps the reply chosen when it came in.
  void set_reply(const std::string& method, Reply reply) {
    std::lock_guard lock(mu_);
    overrides_[method] = std::move(reply);
  }

  // Returns a copy, so a test can compare it while the serve thread goes on appending.
  std::vector<json> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<std::string> order_faults() const {
    std::lock_guard lock(mu_);
    return order_faults_;
  }
  // Waits until `n` commands have come in.
  bool wait_received(std::size_t n) {
    // Counts from the start of the connection, start-up commands included, and returns false after
    // 30 seconds so that a stuck client fails the test instead of hanging it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= n; });
  }

  // The browser drops the connection without a close frame.
  void drop_connection() { peer_.close(); }

 private:
  // The reply is settled on arrival and stored with its command, so a later set_reply does not
  // change it.
  struct Pending {
    json command;
    Reply reply;
  };

  // An override wins over the built-in answers and is looked up by method name alone, so it
  // applies at browser level and in the page session alike. Methods with no case here get the
  // default empty success.
  Reply reply_for(const json& command) {  // mu_ held
    const std::string method = command.value("method", "");
    if (auto it = overrides_.find(method); it != overrides_.end()) return it->second;
    Reply reply;
    // Target.setDiscoverTargets arrives twice in a first run: as id 1 without a session and as id
    // 11 inside the page session. The discovery events belong to the first; the second gets a bare
    // acknowledgement.
    const bool browser_level = !command.contains("sessionId");
    if (method == "Target.setDiscoverTargets" && browser_level) {
      reply.events = discovery_;
    } else if (method == "Target.attachToTarget") {
      // Echoes the target id the client asked for, so tests that attach to other targets, such as
      // "3333", get events that match their request.
      json info = target_info(command["params"].value("targetId", ""), "page", "about:blank", true);
      // These events go out ahead of the reply, so the client sees the attached event before the
      // reply that gives it the session id.
      reply.events = {target_event("Target.targetInfoChanged", info),
                      json{{"method", "Target.attachedToTarget"},
                           {"params",
                            {{"sessionId", kSessionId},
                             {"targetInfo", info},
                             {"waitingForDebugger", false}}}}};
      // The client takes its session id from here. A reply without this field makes the first run
      // fail with "empty session ID".
      reply.result = json{{"sessionId", kSessionId}};
    } else if (method == "Runtime.evaluate") {
      // The class name of the global object tells the client what it attached to: with "Window" it
      // goes through the full start-up, with "DedicatedWorkerGlobalScope" it stops after four
      // commands.
      reply.result = json{{"result",
                           {{"type", "object"},
                            {"className", global_class_},
                            {"description", global_class_},
                            {"objectId", "1.1.1"}}}};
    }
    return reply;
  }

  // Runs on the peer's serve thread. Recording, the order check and queueing happen under one
  // lock, so a test never sees a command without its order fault.
  void on_message(const json& command) {
    {
      std::lock_guard lock(mu_);
      // Recorded before anything else is decided, so commands that came too early or are never
      // answered are counted as well.
      received_.push_back(command);
      if (outstanding_) {
        order_faults_.push_back(command.value("method", "?") + " sent before the reply to " +
                                outstanding_->value("method", "?"));
      }
      Reply reply = reply_for(command);
      // A command that gets no reply is not marked as outstanding; otherwise whatever came after
      // it would be reported as an order fault.
      if (!reply.never) {
        outstanding_ = command;
        pending_.push_back(Pending{command, std::move(reply)});
      }
    }
    // The replier and wait_received wait on the same condition variable for different things, so
    // waking a single waiter could wake the wrong one.
    cv_.notify_all();
  }

  // Answers one command at a time in order of arrival. The lock is released while sleeping and
  // sending, so on_message can take in a command that arrives too early and record the fault.
  void reply_loop(std::stop_token stop) {
    for (;;) {
      Pending next;
      {
        std::unique_lock lock(mu_);
        // False only when a stop was requested and the queue is empty.
        if (!cv_.wait(lock, stop, [&] { return !pending_.empty(); })) return;
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      // The window in which a client that does not wait for replies shows
      // itself by sending its next command.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Null for a browser-level command. Otherwise the id is put on the page-level events and on
      // the reply, so the client can route them to its page session.
      const json session = next.command.value("sessionId", json());
      for (const json& event : next.reply.browser_events) peer_.send_json(event);
      // Taken by value because the session id is written into it; browser_events above go out
      // unchanged, without a session.
      for (json event : next.reply.events) {
        if (!session.is_null()) event["sessionId"] = session;
        peer_.send_json(event);
      }
      json reply{{"id", next.command["id"]}};
      if (next.reply.error) {
        reply["error"] = *next.reply.error;
      } else {
        reply["result"] = next.reply.result;
      }
      if (!session.is_null()) reply["sessionId"] = session;
      {
        std::lock_guard lock(mu_);
        // Cleared before the reply is sent: the client may send its next command the moment the
        // reply arrives, and clearing afterwards could report a fault that did not happen. If
        // command B came in while A was being answered, B is in the queue and the mark stays,
        // since it now refers to B.
        if (pending_.empty()) outstanding_.reset();
      }
      peer_.send_json(reply);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // guarded by mu_:
  std::vector<json> discovery_ = recorded_discovery();
  std::string global_class_ = "Window";
  std::map<std::string, Reply> overrides_;
  std::vector<json> received_;
  std::vector<std::string> order_faults_;
  // The latest command whose reply is still to come; empty while the client is free to send.
  std::optional<json> outstanding_;
  std::deque<Pending> pending_;

  // Declared after the data that on_message uses, so it is destroyed before that data.
  test_support::WsPeer peer_;  // its serve thread calls on_message
  std::jthread replier_;
};

// The eleven start-up commands as the page must receive them, ids from 3.
std::vector<json> start_up_commands(bool worker) {
  // A null second element stands for a command sent without parameters.
  const std::vector<std::pair<std::string, json>> sequence = {
      {"Runtime.enable", nullptr},
      {"Runtime.evaluate",
       {{"expression", "self"},
        {"includeCommandLineAPI", false},
        {"silent", false},
        {"returnByValue", false},
        {"generatePreview", false},
        {"userGesture", false},
        {"awaitPromise", false},
        {"throwOnSideEffect", false},
        {"disableBreaks", false},
        {"replMode", false},
        {"allowUnsafeEvalBlockedByCSP", true}}},
      {"Log.enable", nullptr},
      {"Network.enable", nullptr},
      {"Inspector.enable", nullptr},
      {"Page.enable", {{"enableFileChooserOpenedEvent", false}}},
      {"DOM.enable", nullptr},
      {"CSS.enable", nullptr},
      {"Target.setDiscoverTargets", {{"discover", true}}},
      {"Target.setAutoAttach",
       {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
  };
  std::vector<json> commands;
  std::int64_t id = 3;
  // A worker gets Runtime.enable, Runtime.evaluate, Log.enable and Network.enable, ids 3 to 6, so
  // its first action has id 7. A page gets ids 3 to 13, and its first action has id 14.
  for (std::size_t i = 0; i < (worker ? 4 : sequence.size()); ++i) {
    json command{{"id", id++}, {"sessionId", kSessionId}, {"method", sequence[i].first}};
    // The tests compare whole JSON objects, so "params" has to be absent here; a null value would
    // not be equal to a missing key.
    if (!sequence[i].second.is_null()) command["params"] = sequence[i].second;
    commands.push_back(command);
  }
  return commands;
}

// The first command on the connection. It has no sessionId because it goes to the browser, before
// any page is attached.
json discovery_command() {
  return json{{"id", 1}, {"method", "Target.setDiscoverTargets"}, {"params", {{"discover", true}}}};
}
// Also at browser level. Its id 2 shows that the browser session and the page session draw from
// one count: the page's own commands go on with 3.
json attach_command(const std::string& target) {
  return json{{"id", 2},
              {"method", "Target.attachToTarget"},
              {"params", {{"targetId", target}, {"flatten", true}}}};
}

// An action that sends one parameterless command through the page session.
Action send(std::string method) {
  // Copies the method name into the action, which runs after send has returned. Without a params
  // argument execute_command passes null, which leaves "params" out of the message.
  return [method](const core::Scope& scope) -> core::Status {
    core::Result<json> reply = execute_command(scope, method);
    if (!reply) return core::fail(reply.error());
    return {};
  };
}

// Binds to port 0 so that the system picks a free port, reads the choice back and closes the
// socket. The socket never listens, so the port serves as an endpoint where a dial is expected to
// fail.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One browser scope and one page scope whose browser is a shell script,
// with a private TMPDIR that must be empty again after closing.
class SessionTest : public ::testing::Test {
 protected:
  // Closing comes first because it is what removes the profiles; the check then covers each test
  // that uses the fixture. Members are still alive here, since they are destroyed after this body.
  ~SessionTest() override {
    close();
    EXPECT_TRUE(tmp_.empty()) << "left behind in " << tmp_.path();
  }

  // The fake browser: prints `output` (lines of shell) and then either
  // sleeps until killed or exits.
  std::string write_browser(const std::string& body) {
    // The counter gives each script its own file, so a test that opens several browsers does not
    // overwrite an earlier script.
    const std::string path = bin_.path() + "/browser-" + std::to_string(scripts_++);
    // The temporary stream is destroyed at the end of this statement, which writes the file out
    // and closes it before it is launched.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0700);
    return path;
  }
  std::string announcing(const std::string& endpoint) {
    // The launch code finds the endpoint in this line. With exec, sleep takes over the shell's
    // process, so killing the launched pid leaves no separate sleep behind.
    return write_browser("echo \"DevTools listening on " + endpoint + "\"\nexec sleep 1000\n");
  }

  // Opens the scopes without starting the script; the first run_task_list does that. It overwrites
  // the stored cancel functions, so a test that opens several times calls close() in between.
  void open(const std::string& executable) {
    auto [browser_scope, end_browser] = launch::open_browser_scope(
        core::Scope::background(), {launch::exec_path_option(executable),
                                    launch::endpoint_read_limit_option(std::chrono::seconds(30))});
    browser_scope_ = browser_scope;
    end_browser_scope_ = end_browser;
    auto [page_scope, cancel] = open_page_scope(browser_scope);
    page_scope_ = page_scope;
    cancel_ = cancel;
  }
  void open() { open(announcing(fake_.endpoint())); }

  // The page scope goes first, as it is a child of the browser scope and its cancel waits for the
  // browser to exit. Clearing the functions makes a second call do nothing, so a test may close by
  // itself before the destructor does.
  void close() {
    if (cancel_) cancel_();
    if (end_browser_scope_) end_browser_scope_();
    cancel_ = nullptr;
    end_browser_scope_ = nullptr;
  }

  // Null before the first launch. The returned pointer keeps pid and profile_dir readable after
  // cancel has dropped the state's own reference.
  std::shared_ptr<launch::RunningBrowser> running_browser() {
    std::shared_ptr<PageScopeState> state = page_scope_->find<PageScopeState>();
    if (!state) return nullptr;
    std::lock_guard lock(state->mu);
    return state->browser;
  }

  TempDir bin_;                        // the scripts; created before TMPDIR changes
  TempDir tmp_{/*as_tmpdir=*/true};    // TMPDIR of the launches
  // Still answering while the destructor's close() runs, because members are destroyed after that.
  FakeBrowser fake_;
  int scripts_ = 0;
  std::optional<core::Scope> browser_scope_;
  std::optional<core::Scope> page_scope_;
  std::function<void()> end_browser_scope_;
  std::function<void()> cancel_;
};

TEST_F(SessionTest, FirstRunFindsAttachesAndStartsUpBeforeTheFirstAction) {
  open();
  // The first action runs a nested task list: it must start nothing again.
  core::Status run = run_task_list(*page_scope_, {[](const core::Scope& scope) {
                                     // The nested call takes start_mu again, so it would deadlock
                                     // if the outer run still held it. It finds the page session
                                     // attached and goes straight to its action.
                                     return run_task_list(scope, {send("Page.getFrameTree")});
                                   }});
  ASSERT_TRUE(run.has_value()) << run.error().text();

  // Ids run through without a gap: 1 and 2 at browser level, 3 to 13 for the start-up, then 14 for
  // the nested action. A second start-up would shift them.
  std::vector<json> expected = {discovery_command(), attach_command(kPageTarget)};
  for (const json& command : start_up_commands(/*worker=*/false)) expected.push_back(command);
  expected.push_back(json{{"id", 14}, {"sessionId", kSessionId}, {"method", "Page.getFrameTree"}});
  EXPECT_EQ(fake_.received(), expected);
  // The message is evaluated only if the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(fake_.order_faults().empty()) << fake_.order_faults().front();

  std::shared_ptr<routing::PageSession> page = page_session_of(*page_scope_);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->target_id(), kPageTarget);
  EXPECT_EQ(page->session_id(), kSessionId);
  EXPECT_FALSE(page->is_worker());
  std::shared_ptr<page_state::PageState> state = page_state_of(*page_scope_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->top_frame_id(), kPageTarget);  // nothing but the target id is known yet

  // A later run, here in a scope derived from the page scope, only runs its
  // actions.
  core::Scope derived = page_scope_->child();
  // The derived scope finds the same state through its parent, so the start-up is skipped and the
  // count goes on: 14 commands so far, this one is id 15.
  run = run_task_list(derived, {send("Page.stopLoading")});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  std::vector<json> received = fake_.received();
  ASSERT_EQ(received.size(), expected.size() + 1);
  EXPECT_EQ(received.back(),
            (json{{"id", 15}, {"sessionId", kSessionId}, {"method", "Page.stopLoading"}}));
}

// The choice goes by type and order of arrival: a page counts whether it is reported as created or
// as changed, and its url plays no part.
TEST_F(SessionTest, AttachesTheFirstTargetOfTypePage) {
  const std::string worker_id = "1111";
  const std::string frame_id = "2222";
  const std::string first_page = "3333";
  const std::string second_page = "4444";
  struct Case {
    const char* name;
    std::vector<json> discovery;
    std::string attached;
  };
  const std::vector<Case> cases = {
      {"recorded", recorded_discovery(), kPageTarget},
      {"other types passed over, page reported as changed",
       {target_event("Target.targetCreated", target_info(worker_id, "service_worker", "https://a/sw.js")),
        target_event("Target.targetCreated", target_info(frame_id, "iframe", "https://a/f")),
        target_event("Target.targetInfoChanged", target_info(first_page, "page", "https://a/"))},
       first_page},
      {"first page wins, whatever its url",
       {target_event("Target.targetCreated", target_info(first_page, "page", "chrome://newtab/")),
        target_event("Target.targetCreated", target_info(second_page, "page", "about:blank"))},
       first_page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser fake;
    fake.set_discovery(c.discovery);
    open(announcing(fake.endpoint()));
    // An empty task list still performs the whole first run, which is all this test needs.
    core::Status run = run_task_list(*page_scope_, {});
    ASSERT_TRUE(run.has_value()) << run.error().text();
    std::vector<json> received = fake.received();
    ASSERT_GE(received.size(), 2u);
    // Index 0 is the discovery command, so the attach command, which names the chosen target, is
    // at index 1.
    EXPECT_EQ(received[1], attach_command(c.attached));
    // The fake belongs to this round of the loop, so the browser session using it is closed before
    // it is destroyed.
    close();
  }
}

TEST_F(SessionTest, WorkerTargetGetsOnlyTheFirstFourStartUpCommands) {
  fake_.set_global_class("DedicatedWorkerGlobalScope");
  open();
  core::Status run = run_task_list(*page_scope_, {send("Runtime.runIfWaitingForDebugger")});
  ASSERT_TRUE(run.has_value()) << run.error().text();

  std::vector<json> expected = {discovery_command(), attach_command(kPageTarget)};
  for (const json& command : start_up_commands(/*worker=*/true)) expected.push_back(command);
  expected.push_back(
      json{{"id", 7}, {"sessionId", kSessionId}, {"method", "Runtime.runIfWaitingForDebugger"}});
  EXPECT_EQ(fake_.received(), expected);
  std::shared_ptr<routing::PageSession> page = page_session_of(*page_scope_);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->is_worker());
}

// Each command waits for its reply, so a rejection stops the sequence there and the number
// received equals the id of the rejected command: Page.enable has id 8, so 8 commands arrive. The
// first two errors pass unchanged; the later ones gain a prefix naming the command.
TEST_F(SessionTest, RejectedStartUpCommandEndsTheFirstRun) {
  struct Case {
    const char* method;
    std::string text;
    std::size_t received;  // commands sent up to and including the rejected one
  };
  const std::vector<Case> cases = {
      {"Runtime.enable", "Internal error (-32000)", 3},
      {"Runtime.evaluate", "Internal error (-32000)", 4},
      {"Log.enable", "unable to execute Log.enable: Internal error (-32000)", 5},
      {"Page.enable", "unable to execute Page.enable: Internal error (-32000)", 8},
      {"Page.setLifecycleEventsEnabled",
       "unable to execute Page.setLifecycleEventsEnabled: Internal error (-32000)", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeBrowser fake;
    FakeBrowser::Reply rejected;
    rejected.error = json{{"code", -32000}, {"message", "Internal error"}};
    fake.set_reply(c.method, rejected);
    open(announcing(fake.endpoint()));
    bool action_ran = false;
    core::Status run = run_task_list(*page_scope_, {[&](const core::Scope&) -> core::Status {
                                       action_ran = true;
                                       return {};
                                     }});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text(), c.text);
    // Adding the prefix must not lose the kind and code of the protocol error, which callers can
    // still read.
    EXPECT_EQ(run.error().kind(), core::ErrorKind::kProtocol);
    EXPECT_EQ(run.error().code(), -32000);
    EXPECT_FALSE(action_ran);
    EXPECT_EQ(fake.received().size(), c.received);
    close();
  }
}

TEST_F(SessionTest, FirstRunFailuresBeforeTheStartUpPassUnchanged) {
  {
    SCOPED_TRACE("the browser exits before naming its endpoint");
    open(write_browser("echo one\necho two\nexit 1\n"));
    core::Status run = run_task_list(*page_scope_, {});
    ASSERT_FALSE(run.has_value());
    // The error quotes what the script printed before it exited, line breaks included.
    EXPECT_EQ(run.error().text(), "chrome failed to start:\none\ntwo\n");
    close();
  }
  {
    SCOPED_TRACE("nobody listens at the endpoint");
    const std::string endpoint =
        "ws://127.0.0.1:" + std::to_string(unused_port()) + "/devtools/browser/x";
    // This script does start and keeps sleeping, so closing has a real process to end although no
    // connection was made.
    open(announcing(endpoint));
    core::Status run = run_task_list(*page_scope_, {});
    ASSERT_FALSE(run.has_value());
    // rfind with position 0 tests for a prefix. What follows it is left open and is printed if the
    // check fails.
    EXPECT_EQ(run.error().text().rfind("could not dial \"" + endpoint + "\": ", 0), 0u)
        << run.error().text();
    close();
  }
  struct Case {
    const char* name;
    const char* method;
    FakeBrowser::Reply reply;
    std::string text;
  };
  FakeBrowser::Reply refused;
  refused.error = json{{"code", -32601}, {"message", "'Target.setDiscoverTargets' wasn't found"}};
  FakeBrowser::Reply no_target;
  no_target.error = json{{"code", -32602}, {"message", "No target with given id found"}};
  // Keeps the default empty result, so the attach succeeds as a command but brings no session id.
  FakeBrowser::Reply no_session;  // a reply without sessionId
  const std::vector<Case> cases = {
      {"discovery refused", "Target.setDiscoverTargets", refused,
       "'Target.setDiscoverTargets' wasn't found (-32601)"},
      {"attach refused", "Target.attachToTarget", no_target, "No target with given id found (-32602)"},
      {"attach without session id", "Target.attachToTarget", no_session, "empty session ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser fake;
    fake.set_reply(c.method, c.reply);
    open(announcing(fake.endpoint()));
    core::Status run = run_task_list(*page_scope_, {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text(), c.text);
    // run_task_list takes a page session that is set as the sign that the start-up is done, so a
    // failed attach must not leave one behind.
    EXPECT_EQ(page_session_of(*page_scope_), nullptr);
    close();
  }
}

TEST_F(SessionTest, OutsideAPageScopeThereIsNothingToRunOn) {
  // A scope with no page scope above it, so the lookup of the state finds nothing.
  const core::Scope elsewhere = core::Scope::background().child();
  bool action_ran = false;
  core::Status run = run_task_list(elsewhere, {[&](const core::Scope&) -> core::Status {
                                     action_ran = true;
                                     return {};
                                   }});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text(), "invalid context");
  EXPECT_FALSE(action_ran);

  core::Status listened = listen_page(elsewhere, [](const routing::Inbound&) {});
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().text(), "invalid context");
  EXPECT_EQ(page_session_of(elsewhere), nullptr);
  EXPECT_EQ(page_state_of(elsewhere), nullptr);
  core::Result<json> sent = execute_command(elsewhere, "Page.enable");
  ASSERT_FALSE(sent.has_value());
  // Not "invalid context" as above: execute_command asks page_session_of, which gives null both
  // without a page scope and before the first run, so the two cases share one error.
  EXPECT_EQ(sent.error().text(), "invalid target");

  // A page scope before its first run has no page session either.
  open(write_browser("exit 1\n"));
  sent = execute_command(*page_scope_, "Page.enable");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "invalid target");
  listened = listen_page(*page_scope_, [](const routing::Inbound&) {});
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().text(), "invalid target");
}

TEST_F(SessionTest, LostConnectionEndsTheWaitingActionAndTheScope) {
  FakeBrowser::Reply silent;
  // Leaves the action waiting for a reply, so that the lost connection is what ends it.
  silent.never = true;
  fake_.set_reply("Runtime.awaitPromise", silent);
  open();
  // On a thread of its own, because the run blocks in the unanswered command while the test drops
  // the connection.
  auto run = std::async(std::launch::async, [&] {
    return run_task_list(*page_scope_, {send("Runtime.awaitPromise"), send("Page.reload")});
  });
  // 2 + 11 + the command that is never answered.
  ASSERT_TRUE(fake_.wait_received(14));
  fake_.drop_connection();
  core::Status result = run.get();
  ASSERT_FALSE(result.has_value());
  // The waiting command reports the reason the scope ended, not an error about the connection.
  EXPECT_EQ(result.error().text(), "context canceled");
  EXPECT_TRUE(page_scope_->ended());
  EXPECT_EQ(fake_.received().size(), 14u);  // the second action never ran

  // Refused by the check for an ended scope, before any command is sent or a second browser
  // launched.
  result = run_task_list(*page_scope_, {send("Page.reload")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "context canceled");
}

TEST_F(SessionTest, PageListenerSeesTheEventsOfItsPage) {
  open();
  // The start-up is finished before the listeners exist, so its events cannot turn up in the lists
  // compared below.
  ASSERT_TRUE(run_task_list(*page_scope_, {}).has_value());

  // A page event and a browser-level event, sent when the page asks for it.
  FakeBrowser::Reply with_events;
  with_events.events = {json{{"method", "Page.frameResized"}, {"params", json::object()}}};
  with_events.browser_events = {target_event(
      "Target.targetInfoChanged", target_info(kPageTarget, "page", "about:blank", true))};
  fake_.set_reply("Page.bringToFront", with_events);

  std::mutex mu;
  std::vector<std::string> page_events, browser_events;
  // The listeners live as long as this scope, so ending it removes them while the page scope stays
  // open.
  core::Scope listening = page_scope_->child();
  core::Status run = run_task_list(listening, {[&](const core::Scope& scope) -> core::Status {
    core::Status listened = listen_page(scope, [&](const routing::Inbound& item) {
      std::lock_guard lock(mu);
      // Listeners also receive replies, for which event is null; those are left out of the list.
      if (item.event != nullptr) page_events.push_back(item.event->method);
    });
    if (!listened) return listened;
    listened = listen_browser(scope, [&](const routing::Inbound& item) {
      std::lock_guard lock(mu);
      if (item.event != nullptr) browser_events.push_back(item.event->method);
    });
    if (!listened) return listened;
    // The fake sends both events ahead of the reply to this command. The browser-level one carries
    // no session id, so it must reach the browser listener and not the page listener.
    return send("Page.bringToFront")(scope);
  }});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  // Ended before the lists are checked, because the listeners hold references to local variables
  // of this test.
  listening.end();
  std::lock_guard lock(mu);
  EXPECT_EQ(page_events, std::vector<std::string>{"Page.frameResized"});
  EXPECT_EQ(browser_events, std::vector<std::string>{"Target.targetInfoChanged"});
}

TEST_F(SessionTest, CancelWithoutARunLaunchesNothing) {
  // The script creates this file as its first step, so the file shows whether it was ever
  // launched.
  const std::string marker = bin_.path() + "/started";
  open(write_browser("touch " + marker + "\nexec sleep 1000\n"));
  std::shared_ptr<PageScopeState> state = page_scope_->find<PageScopeState>();
  ASSERT_NE(state, nullptr);
  // The signal starts raised, so cancel's wait for the browser returns at once when nothing was
  // launched.
  EXPECT_TRUE(state->browser_gone->raised());
  cancel_();
  EXPECT_TRUE(page_scope_->ended());
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A closed page scope starts nothing.
  core::Status run = run_task_list(*page_scope_, {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().text(), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(tmp_.empty());
}

TEST_F(SessionTest, CancelReturnsWhenTheBrowserIsReapedAndItsProfileRemoved) {
  open();
  ASSERT_TRUE(run_task_list(*page_scope_, {}).has_value());
  // Held across cancel so that the pid and the profile path can still be checked afterwards.
  std::shared_ptr<launch::RunningBrowser> browser = running_browser();
  ASSERT_NE(browser, nullptr);
  ASSERT_FALSE(browser->profile_dir.empty());
  EXPECT_TRUE(std::filesystem::exists(browser->profile_dir));
  EXPECT_FALSE(testing::process_gone(browser->pid));

  // A weak reference, so the test does not itself keep the session alive; it expires once the
  // release has dropped the last owner.
  std::weak_ptr<routing::PageSession> page = page_session_of(*page_scope_);
  cancel_();
  EXPECT_TRUE(testing::process_gone(browser->pid));
  EXPECT_FALSE(std::filesystem::exists(browser->profile_dir));
  EXPECT_TRUE(tmp_.empty());
  // The sessions are gone with their threads; nothing keeps them alive.
  EXPECT_TRUE(page.expired());
  // The scope still finds its state after closing, but the release has emptied it.
  EXPECT_EQ(page_session_of(*page_scope_), nullptr);
}

TEST_F(SessionTest, EndAllPageScopesEndsEveryBrowserOfTheProcess) {
  // A second, independent pair of scopes, as a retry of a read command opens.
  FakeBrowser other_fake;
  auto [other_browser_scope, end_other_browser_scope] = launch::open_browser_scope(
      core::Scope::background(), {launch::exec_path_option(announcing(other_fake.endpoint()))});
  auto [other_page_scope, cancel_other] = open_page_scope(other_browser_scope);
  open();
  ASSERT_TRUE(run_task_list(other_page_scope, {}).has_value());
  ASSERT_TRUE(run_task_list(*page_scope_, {}).has_value());
  std::shared_ptr<launch::RunningBrowser> browser = running_browser();
  std::shared_ptr<launch::RunningBrowser> other_browser;
  {
    std::shared_ptr<PageScopeState> state = other_page_scope.find<PageScopeState>();
    std::lock_guard lock(state->mu);
    other_browser = state->browser;
  }
  ASSERT_NE(browser, nullptr);
  ASSERT_NE(other_browser, nullptr);

  // The bound covers both browsers together. The call ends the scopes and waits, but does not run
  // their cancel functions.
  end_all_page_scopes(std::chrono::seconds(30));
  EXPECT_TRUE(page_scope_->ended());
  EXPECT_TRUE(other_page_scope.ended());
  EXPECT_TRUE(testing::process_gone(browser->pid));
  EXPECT_TRUE(testing::process_gone(other_browser->pid));
  // Both launches use the same TMPDIR, so an empty directory shows that both profiles are gone.
  EXPECT_TRUE(tmp_.empty());

  // The owners still close their scopes as usual afterwards.
  cancel_other();
  end_other_browser_scope();
}

}  // namespace
}  // namespace browser::session
