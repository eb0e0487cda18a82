#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ws_peer.h"

namespace test_support {

// A scripted browser for tests of the layers above the connection: a
// WebSocket peer that answers the page discovery, the attach and the page's
// start-up commands the way the installed browser does, and then whatever a
// test scripts per method. Launch code reaches it through a fake browser
// executable, a shell script that prints the peer's endpoint the way the
// browser does and then sleeps until it is killed (pass executable() to the
// launch settings as the executable path).
//
// The one page has target id kTargetId (also its main frame id) and session
// id kSessionId. Commands are answered on the peer's serve thread in arrival
// order: first the reply's events, then the reply, then the events after it.
// A command without a scripted handler gets an empty result, except
// DOM.getDocument (the document set with set_document) and those of the
// start-up.
//
// Safe from any thread. Handlers run on the serve thread without the
// fixture's lock, so they may call send_event and the accessors.
class ScriptedBrowser {
 public:
  static constexpr const char* kTargetId = "B95452FD8279CBD034728577AB6584B1";
  static constexpr const char* kSessionId = "64257FE68EA8C362C57BE092C4BD8E21";

  struct Reply {
    std::vector<nlohmann::json> events;  // {"method","params"}, sent before the reply
    nlohmann::json result = nlohmann::json::object();
    std::optional<nlohmann::json> error;       // {"code","message"} instead of the result
    std::vector<nlohmann::json> events_after;  // sent after the reply
    bool silent = false;                       // no reply at all

    static Reply ok(nlohmann::json result = nlohmann::json::object());
    static Reply failure(std::int64_t code, std::string message);
  };
  using Handler = std::function<Reply(const nlohmann::json& command)>;

  ScriptedBrowser();
  ~ScriptedBrowser();
  ScriptedBrowser(const ScriptedBrowser&) = delete;
  ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

  // The fake browser executable; empty if it could not be written.
  const std::string& executable() const { return executable_; }
  std::string endpoint() const;

  // Scripts the answer to every later command of `method` (page or browser
  // level); replaces an earlier script of that method.
  void on(const std::string& method, Handler handler);
  void on(const std::string& method, Reply reply);
  // The document DOM.getDocument returns as "root".
  void set_document(nlohmann::json root);

  // Sends a page event ({"method","params"} gets the page's sessionId).
  void send_event(const nlohmann::json& event);
  // Makes the page ready for element queries: the top frame navigated, its
  // execution context created and its document updated (the client then
  // fetches the document).
  void make_page_ready();

  // Every command received so far, in order.
  std::vector<nlohmann::json> received() const;
  // Those of one method, and the methods of all commands sent after the
  // start-up (the first page command after Page.setLifecycleEventsEnabled
  // onwards).
  std::vector<nlohmann::json> received(const std::string& method) const;
  std::vector<std::string> methods_after_start_up() const;
  // Waits (up to `limit`) until `count` commands of `method` have arrived.
  bool wait_for(const std::string& method, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Standard shapes of the events the page state and the load wait read.
  static nlohmann::json event(const std::string& method, nlohmann::json params);
  static nlohmann::json frame_navigated(const std::string& frame_id, const std::string& loader_id,
                                        const std::string& parent_id = "");
  static nlohmann::json context_created(std::int64_t id, const std::string& frame_id);
  // #document(1) > [doctype(2), HTML(3) > [HEAD(4), BODY(5)]], as the browser
  // returns it without depth.
  static nlohmann::json default_document();

 private:
  Reply reply_for(const nlohmann::json& command);
  void on_message(const nlohmann::json& command);
  void send_page(nlohmann::json message);

  std::string dir_;  // holds the executable
  std::string executable_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // guarded by mu_:
  std::map<std::string, Handler> handlers_;
  nlohmann::json document_;
  std::vector<nlohmann::json> received_;

  WsPeer peer_;  // last: its serve thread is joined before the members above go
};

}  // namespace test_support
