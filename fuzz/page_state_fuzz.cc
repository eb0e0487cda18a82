// Feeds a page's messages, as the browser might send them, through the page
// state's event rules.
//
// The input is text, one message per line as in a recorded transcript. The
// first line is the page's target id. Every other line is decoded as a
// DevTools message; an event then takes the page session's path (known
// events only, decoded, Page/Runtime/DOM domains only) into
// PageState::apply. A reply is what the browser answers to the next
// DOM.getDocument: a document refresh takes the first reply that comes after
// its event, and when none is left the fetch ends as the page scope would.
//
// After each event the fuzzer checks what the page state's readers promise:
// the top-level frame follows top-level navigations; "ready" means record,
// context and document together; a fetched document is exactly the reply's
// root with all of its node ids; node events attach only to known nodes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/connection/message_codec.h"
#include "browser/contract/events.h"
#include "browser/page_state/page_state.h"
#include "core/log.h"
#include "fuzz/fuzz_support.h"

namespace {

using browser::page_state::FrameRecord;
using browser::page_state::PageState;
using nlohmann::json;
namespace contract = browser::contract;

using fuzz::check;

// The node ids in `root` and the nodes nested in it, counted independently
// of the page state's own walk (same members, same nesting).
std::set<std::int64_t> node_ids(const json& root) {
  std::set<std::int64_t> ids;
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json& node = *pending.back();
    pending.pop_back();
    if (!node.is_object()) continue;
    auto id = node.find("nodeId");
    if (id != node.end() && id->is_number_integer()) ids.insert(id->get<std::int64_t>());
    for (const char* key : {"children", "shadowRoots", "pseudoElements"}) {
      auto list = node.find(key);
      if (list != node.end() && list->is_array()) {
        for (const json& child : *list) pending.push_back(&child);
      }
    }
    for (const char* key : {"contentDocument", "templateContent"}) {
      auto child = node.find(key);
      if (child != node.end()) pending.push_back(&*child);
    }
  }
  return ids;
}

std::optional<std::int64_t> id_of(const json& node) {
  auto id = node.is_object() ? node.find("nodeId") : node.end();
  if (!node.is_object() || id == node.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

// A node event that inserts below or removes from a known node: the node
// it names, and the node added or removed.
struct NodeEdit {
  std::int64_t known = 0;
  std::optional<std::int64_t> added;
  std::optional<std::int64_t> removed;
};

std::optional<NodeEdit> node_edit_of(const contract::EventData& data) {
  if (auto* e = std::get_if<contract::ChildNodeInserted>(&data)) {
    return NodeEdit{e->parent_node_id, id_of(e->node), std::nullopt};
  }
  if (auto* e = std::get_if<contract::ChildNodeRemoved>(&data)) {
    return NodeEdit{e->parent_node_id, std::nullopt, e->node_id};
  }
  if (auto* e = std::get_if<contract::ShadowRootPopped>(&data)) {
    return NodeEdit{e->host_id, std::nullopt, e->root_id};
  }
  if (auto* e = std::get_if<contract::NodeTouched>(&data)) {
    return NodeEdit{e->node_id, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

class PageRun {
 public:
  PageRun(std::vector<std::optional<core::Message>> messages, std::string target_id)
      : messages_(std::move(messages)),
        expected_top_(target_id),
        state_(std::move(target_id), [this] { return fetch(); }) {}

  void run() {
    for (position_ = 0; position_ < messages_.size(); ++position_) {
      const std::optional<core::Message>& message = messages_[position_];
      if (!message || message->id != 0) continue;
      // The page session's path from message to page state.
      if (!contract::is_known_event(message->method)) continue;
      core::Result<contract::Event> event = contract::decode_event(*message);
      if (!event) continue;
      const std::string_view domain = contract::domain_of(event->method);
      if (domain != "Page" && domain != "Runtime" && domain != "DOM") continue;
      apply(*event);
    }
  }

 private:
  core::Result<json> fetch() {
    // The first reply after the current event that no earlier fetch took.
    if (next_reply_ <= position_) next_reply_ = position_ + 1;
    while (next_reply_ < messages_.size() &&
           (!messages_[next_reply_] || messages_[next_reply_]->id == 0)) {
      ++next_reply_;
    }
    if (next_reply_ >= messages_.size()) return core::fail(core::Error::canceled());
    const core::Message& reply = *messages_[next_reply_++];
    // As the browser session hands a reply to its caller.
    if (reply.error) {
      return core::fail(core::Error::protocol(reply.error->code, reply.error->message));
    }
    fetched_ = reply.result ? *reply.result : json::object();
    return fetched_;
  }

  void apply(const contract::Event& event) {
    const std::shared_ptr<FrameRecord> top_before = state_.frame(state_.top_frame_id());
    const std::optional<NodeEdit> edit = node_edit_of(event.data);
    const bool known_before = top_before && edit && top_before->has_all_nodes({edit->known});
    const std::size_t count_before = top_before ? top_before->node_count() : 0;
    fetched_ = nullptr;

    state_.apply(event);

    if (auto* navigated = std::get_if<contract::FrameNavigated>(&event.data)) {
      if (navigated->parent_id.empty()) expected_top_ = navigated->frame_id;
      auto record = state_.frame(navigated->frame_id);
      check(record && record->id() == navigated->frame_id && record->node_count() == 0 &&
            !record->document_root());
    }
    const std::string top_id = state_.top_frame_id();
    check(top_id == expected_top_);
    const std::shared_ptr<FrameRecord> top = state_.frame(top_id);

    if (std::holds_alternative<contract::DocumentUpdated>(event.data) && top) {
      // The document is the reply's root object with its nodes, or nothing.
      auto root = fetched_.is_object() ? fetched_.find("root") : fetched_.end();
      if (fetched_.is_object() && root != fetched_.end() && root->is_object()) {
        check(top->document_root() == *root);
        std::set<std::int64_t> ids = node_ids(*root);
        check(top->node_count() == ids.size());
        check(top->has_all_nodes(std::vector<std::int64_t>(ids.begin(), ids.end())));
      } else {
        check(!top->document_root() && top->node_count() == 0);
      }
    }
    if (edit && top_before) {
      check(top == top_before);
      if (!known_before) {
        check(top->node_count() == count_before);
      } else {
        if (edit->added) check(top->has_all_nodes({*edit->added}));
        if (edit->removed) check(!top->has_all_nodes({*edit->removed}));
        if (!edit->added && !edit->removed) check(top->node_count() == count_before);
      }
    }
    if (std::holds_alternative<contract::ExecutionContextsCleared>(event.data)) {
      check(state_.context_id(top_id) == 0);
    }
    if (auto* destroyed = std::get_if<contract::ExecutionContextDestroyed>(&event.data)) {
      check(destroyed->execution_context_id == 0 ||
            state_.context_id(top_id) != destroyed->execution_context_id);
    }

    // Ready means all three parts at once, of the current top-level frame.
    const std::int64_t context = state_.context_id(top_id);
    const bool ready = top && context != 0 && top->document_root();
    std::optional<browser::page_state::TopFrame> top_frame = state_.top_frame_state();
    check(top_frame.has_value() == ready);
    if (top_frame) check(top_frame->frame == top && top_frame->context_id == context);
    check(!top || top->has_all_nodes({}));
  }

  const std::vector<std::optional<core::Message>> messages_;
  std::string expected_top_;
  std::size_t position_ = 0;    // the message being applied
  std::size_t next_reply_ = 0;  // where the next fetch looks for its reply
  json fetched_;                // the result the last fetch returned, else null
  PageState state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The rules log what they refuse; thousands of runs a second would bury
  // the fuzzer's own report.
  static core::log::ScopedSink quiet([](std::string_view) {});

  std::vector<std::string_view> lines =
      fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  std::string target_id(lines.front());
  std::vector<std::optional<core::Message>> messages;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    core::Result<core::Message> message = browser::connection::decode_message(lines[i]);
    if (message) {
      messages.push_back(std::move(*message));
    } else {
      messages.push_back(std::nullopt);
    }
  }
  PageRun run(std::move(messages), std::move(target_id));
  run.run();
  return 0;
}
