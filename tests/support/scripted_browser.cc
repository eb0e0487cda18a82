/*
 * Plays the browser's side of a DevTools conversation, so client code can be tested without a real
 * browser. A small shell script stands in for the executable and prints the peer's endpoint;
 * commands sent there reach on_message, which records them, asks reply_for for an answer and sends
 * events and reply in order. A scripted handler goes before the built-in answers. Scripts,
 * document and record are shared between the test's threads and the serve thread under mu_, which
 * is released before a handler runs or anything is sent.
 */
#include "tests/support/scripted_browser.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace test_support {
namespace {

using nlohmann::json;

json target_info(bool attached) {
  return json{{"targetId", ScriptedBrowser::kTargetId},
              {"type", "page"},
              {"title", ""},
              {"url", "about:blank"},
              {"attached", attached},
              {"canAccessOpener", false},
              {"browserContextId", "0B8A4C3BFE843D7324C8690CCC5E6D07"}};
}

// A parent of 0 marks the root and leaves out parentId. Null children leave out both child fields,
// while an empty array states a count of 0. The backend id is id + 1, so node 3 has backend id 4,
// which is also another node's nodeId: the two must not be mixed up.
json node(std::int64_t id, std::int64_t parent, int type, const std::string& name, json children) {
  json n = {{"nodeId", id},     {"backendNodeId", id + 1}, {"nodeType", type},
            {"nodeName", name}, {"localName", ""},         {"nodeValue", ""}};
  if (parent != 0) n["parentId"] = parent;
  if (!children.is_null()) {
    // The count has to be read before the move below empties children.
    n["childNodeCount"] = children.size();
    n["children"] = std::move(children);
  }
  return n;
}

}  // namespace

ScriptedBrowser::Reply ScriptedBrowser::Reply::ok(json result) {
  Reply r;
  r.result = std::move(result);
  return r;
}

ScriptedBrowser::Reply ScriptedBrowser::Reply::failure(std::int64_t code, std::string message) {
  Reply r;
  r.error = json{{"code", code}, {"message", std::move(message)}};
  return r;
}

ScriptedBrowser::ScriptedBrowser() : document_(default_document()) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "scripted-browser-XXXXXX").string();
  // mkdtemp writes the final name into pattern itself. On failure dir_ and executable_ both stay
  // empty, and the destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) {
    dir_ = pattern;
    executable_ = dir_ + "/browser";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it can be run. With exec the sleep takes over the shell's pid, so killing that pid leaves no
    // sleep behind.
    std::ofstream(executable_) << "#!/bin/sh\necho \"DevTools listening on " << endpoint()
                               << "\"\nexec sleep 1000\n";
    chmod(executable_.c_str(), 0700);
  }
  // Serving starts last because a command may arrive at once and on_message uses the members set
  // up above.
  peer_.serve([this](const json& message, WsPeer&) { on_message(message); });
}

ScriptedBrowser::~ScriptedBrowser() {
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string ScriptedBrowser::endpoint() const { return peer_.endpoint("/devtools/browser/x"); }

void ScriptedBrowser::on(const std::string& method, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[method] = std::move(handler);
}

void ScriptedBrowser::on(const std::string& method, Reply reply) {
  on(method, [reply](const json&) { return reply; });
}

void ScriptedBrowser::set_document(json root) {
  std::lock_guard lock(mu_);
  document_ = std::move(root);
}

json ScriptedBrowser::event(const std::string& method, json params) {
  return json{{"method", method}, {"params", std::move(params)}};
}

json ScriptedBrowser::frame_navigated(const std::string& frame_id, const std::string& loader_id,
                                      const std::string& parent_id) {
  json frame = {{"id", frame_id},
                {"loaderId", loader_id},
                {"url", "http://127.0.0.1:8080/wallbox"},
                {"domainAndRegistry", ""},
                {"securityOrigin", "http://127.0.0.1:8080"},
                {"mimeType", "text/html"},
                {"secureContextType", "Secure"},
                {"crossOriginIsolatedContextType", "NotIsolated"},
                {"gatedAPIFeatures", json::array()}};
  // Without a parentId the frame counts as the top one.
  if (!parent_id.empty()) frame["parentId"] = parent_id;
  return event("Page.frameNavigated", {{"frame", frame}, {"type", "Navigation"}});
}

json ScriptedBrowser::context_created(std::int64_t id, const std::string& frame_id) {
  return event(
      "Runtime.executionContextCreated",
      {{"context",
        {{"id", id},
         {"origin", "http://127.0.0.1:8080"},
         {"name", ""},
         {"uniqueId", "-4141652034672467790.-8599511538592392268"},
         {"auxData", {{"isDefault", true}, {"type", "default"}, {"frameId", frame_id}}}}}});
}

json ScriptedBrowser::default_document() {
  json html =
      node(3, 1, 1, "HTML",
           json::array({node(4, 3, 1, "HEAD", json::array()), node(5, 3, 1, "BODY", nullptr)}));
  // node() leaves localName empty, so it is filled in here for HTML alone; HEAD and BODY keep the
  // empty one.
  html["localName"] = "html";
  json doctype = node(2, 1, 10, "html", nullptr);
  json root = node(1, 0, 9, "#document", json::array({doctype, html}));
  root["documentURL"] = "http://127.0.0.1:8080/wallbox";
  return root;
}

void ScriptedBrowser::send_page(json message) {
  // The message is a copy, so the caller's event stays without a session id and can be sent again.
  message["sessionId"] = kSessionId;
  peer_.send_json(message);
}

void ScriptedBrowser::send_event(const json& e) { send_page(e); }

void ScriptedBrowser::make_page_ready() {
  send_event(frame_navigated(kTargetId, "LOADER-READY"));
  send_event(context_created(2, kTargetId));
  send_event(event("DOM.documentUpdated", json::object()));
}

ScriptedBrowser::Reply ScriptedBrowser::reply_for(const json& command) {
  const std::string method = command.value("method", "");
  const bool page_level = command.contains("sessionId");
  Handler handler;
  json document;
  {
    std::lock_guard lock(mu_);
    // The handler is copied so that it can run after the lock is released; on() may replace it
    // meanwhile without disturbing this call.
    if (auto it = handlers_.find(method); it != handlers_.end()) handler = it->second;
    document = document_;
  }
  if (handler) return handler(command);
  if (method == "Target.setDiscoverTargets" && !page_level) {
    Reply r;
    r.events = {event("Target.targetCreated", {{"targetInfo", target_info(false)}})};
    return r;
  }
  if (method == "Target.attachToTarget") {
    Reply r;
    // The attach command carries no sessionId itself, so on_message sends this event at browser
    // level, ahead of the reply that names the session.
    r.events = {event("Target.attachedToTarget", {{"sessionId", kSessionId},
                                                  {"targetInfo", target_info(true)},
                                                  {"waitingForDebugger", false}})};
    r.result = json{{"sessionId", kSessionId}};
    return r;
  }
  if (method == "Runtime.evaluate") {
    return Reply::ok({{"result",
                       {{"type", "object"},
                        {"className", "Window"},
                        {"description", "Window"},
                        {"objectId", "1109987467605672763.1.1"}}}});
  }
  if (method == "DOM.getDocument") return Reply::ok({{"root", document}});
  return Reply::ok();
}

void ScriptedBrowser::on_message(const json& command) {
  {
    std::lock_guard lock(mu_);
    // Recording comes before answering, so wait_for can return while the reply is still unsent.
    received_.push_back(command);
  }
  cv_.notify_all();
  Reply reply = reply_for(command);
  const bool page_level = command.contains("sessionId");
  // Events and reply follow the level of the command: one with a sessionId gets them all tagged
  // with kSessionId.
  auto send = [&](json message) {
    if (page_level) {
      send_page(std::move(message));
    } else {
      peer_.send_json(message);
    }
  };
  for (const json& e : reply.events) send(e);
  if (!reply.silent) {
    json answer = {{"id", command.value("id", 0)}};
    if (reply.error) {
      answer["error"] = *reply.error;
    } else {
      answer["result"] = reply.result;
    }
    send(std::move(answer));
  }
  for (const json& e : reply.events_after) send(e);
}

std::vector<json> ScriptedBrowser::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<json> ScriptedBrowser::received(const std::string& method) const {
  std::vector<json> out;
  std::lock_guard lock(mu_);
  for (const json& c : received_) {
    if (c.value("method", "") == method) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ScriptedBrowser::methods_after_start_up() const {
  std::vector<std::string> out;
  bool started = false;
  std::lock_guard lock(mu_);
  for (const json& c : received_) {
    const std::string method = c.value("method", "");
    // Testing the flag before setting it leaves out the first Page.setLifecycleEventsEnabled; a
    // second one would be listed. The list is empty if none has arrived.
    if (started) out.push_back(method);
    if (method == "Page.setLifecycleEventsEnabled") started = true;
  }
  return out;
}

bool ScriptedBrowser::wait_for(const std::string& method, std::size_t count,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Commands are counted from the beginning, not from this call: after one has been seen, waiting
  // for the next needs a count of 2.
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const json& c : received_) {
      if (c.value("method", "") == method) ++n;
    }
    return n >= count;
  });
}

}  // namespace test_support
