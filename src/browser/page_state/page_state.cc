#include "browser/page_state/page_state.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "core/format.h"
#include "core/log.h"

namespace browser::page_state {
namespace {

using nlohmann::json;

// Enters `root` and every node nested in it the way DOM.Node nests them. A
// node id names one node of one document, so a repeated id replaces the
// earlier entry. Walked with an explicit stack: the nesting depth is the
// page's to choose, not ours.
void add_subtree(NodeTable& table, const json& root) {
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json& node = *pending.back();
    pending.pop_back();
    if (!node.is_object()) continue;
    auto id = node.find("nodeId");
    if (id != node.end() && id->is_number_integer()) table[id->get<std::int64_t>()] = NodeMark{};
    for (const char* key : {"children", "shadowRoots", "pseudoElements"}) {
      auto list = node.find(key);
      if (list == node.end() || !list->is_array()) continue;
      for (const json& child : *list) pending.push_back(&child);
    }
    for (const char* key : {"contentDocument", "templateContent"}) {
      auto child = node.find(key);
      if (child != node.end()) pending.push_back(&*child);
    }
  }
}

// The frameId of a context's auxData. The browser sends an object such as
// {"isDefault":true,"type":"default","frameId":"..."}; anything else is
// reported in the words of the event decoder.
core::Result<std::string> frame_id_of(const json& aux_data) {
  constexpr std::string_view kField = "Runtime.executionContextCreated.context.auxData";
  if (!aux_data.is_object()) {
    return core::fail("json: cannot unmarshal " + std::string(aux_data.type_name()) +
                      " into field " + std::string(kField) + " of type object");
  }
  auto frame_id = aux_data.find("frameId");
  if (frame_id == aux_data.end() || frame_id->is_null()) return std::string();
  if (!frame_id->is_string()) {
    return core::fail("json: cannot unmarshal " + std::string(frame_id->type_name()) +
                      " into field " + std::string(kField) + ".frameId of type string");
  }
  return frame_id->get<std::string>();
}

// What a DOM event (other than DOM.documentUpdated) does to the node table:
// it applies only when `known_node` is present; then `added` subtrees are
// entered and `removed` (when set) is taken out, without its descendants.
struct NodeChange {
  std::int64_t known_node = 0;
  std::vector<const json*> added;
  std::optional<std::int64_t> removed;
};

// nullopt for a DOM event kind without a rule.
std::optional<NodeChange> node_change_of(const contract::EventData& data) {
  using namespace contract;
  if (auto* e = std::get_if<SetChildNodes>(&data)) {
    NodeChange change{e->parent_id, {}, std::nullopt};
    for (const json& node : e->nodes) change.added.push_back(&node);
    return change;
  }
  if (auto* e = std::get_if<ChildNodeInserted>(&data)) {
    return NodeChange{e->parent_node_id, {&e->node}, std::nullopt};
  }
  if (auto* e = std::get_if<ShadowRootPushed>(&data)) {
    return NodeChange{e->host_id, {&e->root}, std::nullopt};
  }
  if (auto* e = std::get_if<PseudoElementAdded>(&data)) {
    return NodeChange{e->parent_id, {&e->pseudo_element}, std::nullopt};
  }
  if (auto* e = std::get_if<ChildNodeRemoved>(&data)) {
    return NodeChange{e->parent_node_id, {}, e->node_id};
  }
  if (auto* e = std::get_if<ShadowRootPopped>(&data)) {
    return NodeChange{e->host_id, {}, e->root_id};
  }
  if (auto* e = std::get_if<PseudoElementRemoved>(&data)) {
    return NodeChange{e->parent_id, {}, e->pseudo_element_id};
  }
  if (auto* e = std::get_if<NodeTouched>(&data)) {
    // Attributes, character data and the like are not tracked; the event
    // still goes through the known-node check so a stale one is dropped.
    return NodeChange{e->node_id, {}, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

bool FrameRecord::has_all_nodes(const std::vector<std::int64_t>& ids) const {
  core::SharedLock lock(mu_);
  for (std::int64_t id : ids) {
    if (!nodes_.contains(id)) return false;
  }
  return true;
}

std::optional<nlohmann::json> FrameRecord::document_root() const {
  core::SharedLock lock(mu_);
  return root_;
}

std::size_t FrameRecord::node_count() const {
  core::SharedLock lock(mu_);
  return nodes_.size();
}

PageState::PageState(std::string target_id, FetchDocument fetch)
    : fetch_(std::move(fetch)), top_frame_id_(std::move(target_id)) {}

void PageState::apply(const contract::Event& event) {
  std::string_view domain = contract::domain_of(event.method);
  if (domain == "Page") {
    apply_page(event);
  } else if (domain == "Runtime") {
    apply_runtime(event);
  } else if (domain == "DOM") {
    apply_dom(event);
  }
}

void PageState::apply_page(const contract::Event& event) {
  using namespace contract;
  if (auto* e = std::get_if<FrameNavigated>(&event.data)) {
    // A navigated frame starts over: its old document and node ids are gone
    // with it, and its new document arrives with the next DOM.documentUpdated.
    core::WriterLock lock(table_mu_);
    frames_[e->frame_id] = std::make_shared<FrameRecord>(e->frame_id);
    if (e->parent_id.empty()) top_frame_id_ = e->frame_id;
  } else if (auto* a = std::get_if<FrameAttached>(&event.data)) {
    ensure_record(a->frame_id);
  } else if (auto* d = std::get_if<FrameDetached>(&event.data)) {
    ensure_record(d->frame_id);
  } else if (auto* s = std::get_if<FrameStartedLoading>(&event.data)) {
    ensure_record(s->frame_id);
  } else if (auto* t = std::get_if<FrameStoppedLoading>(&event.data)) {
    ensure_record(t->frame_id);
  }
}

void PageState::ensure_record(const std::string& frame_id) {
  core::WriterLock lock(table_mu_);
  auto& record = frames_[frame_id];
  if (!record) record = std::make_shared<FrameRecord>(frame_id);
}

void PageState::apply_runtime(const contract::Event& event) {
  using namespace contract;
  if (auto* created = std::get_if<ExecutionContextCreated>(&event.data)) {
    // Contexts without auxData belong to no frame (workers, extensions).
    if (!created->aux_data) return;
    auto frame_id = frame_id_of(*created->aux_data);
    if (!frame_id) {
      std::string raw = created->aux_data->dump(-1, ' ', false, json::error_handler_t::replace);
      core::log::error("could not decode executionContextCreated auxData " + core::quote(raw) +
                       ": " + frame_id.error().text());
      return;
    }
    if (frame_id->empty()) return;
    // The default context and isolated worlds are not told apart: the
    // context created last for a frame wins.
    core::WriterLock lock(table_mu_);
    contexts_[*frame_id] = created->id;
  } else if (auto* destroyed = std::get_if<ExecutionContextDestroyed>(&event.data)) {
    core::WriterLock lock(table_mu_);
    std::erase_if(contexts_, [&](const auto& entry) {
      return entry.second == destroyed->execution_context_id;
    });
  } else if (std::holds_alternative<ExecutionContextsCleared>(event.data)) {
    core::WriterLock lock(table_mu_);
    contexts_.clear();
  }
}

std::shared_ptr<FrameRecord> PageState::top_record() const {
  core::SharedLock lock(table_mu_);
  auto it = frames_.find(top_frame_id_);
  return it == frames_.end() ? nullptr : it->second;
}

void PageState::apply_dom(const contract::Event& event) {
  if (std::holds_alternative<contract::DocumentUpdated>(event.data)) {
    refresh_document();
    return;
  }
  auto change = node_change_of(event.data);
  if (!change) {
    // A kind this program has no rule for: named whether or not a document
    // is known, since it says something about the browser, not the page.
    core::log::error("unhandled node event " + event.method);
    return;
  }
  // The table lock is released inside top_record() before the frame lock is
  // taken; the record stays alive through the shared_ptr even if a
  // navigation replaces it meanwhile.
  std::shared_ptr<FrameRecord> record = top_record();
  if (!record) return;
  core::WriterLock lock(record->mu_);
  // A node that is not in the table belongs to a replaced document or was
  // never reported; its event has nothing to attach to.
  if (!record->nodes_.contains(change->known_node)) return;
  for (const json* node : change->added) add_subtree(record->nodes_, *node);
  if (change->removed) record->nodes_.erase(*change->removed);
}

void PageState::refresh_document() {
  std::shared_ptr<FrameRecord> record = top_record();
  if (!record) {
    core::log::error("received DOM.documentUpdated when there's no top-level frame");
    return;
  }
  // Held for writing through the whole fetch: a query made meanwhile waits
  // and then sees the new document, never a half-built one. The browser
  // renumbers every node on each fetch, so the old ids must go at once.
  core::WriterLock lock(record->mu_);
  record->nodes_ = NodeTable{};
  record->root_.reset();

  core::Result<json> reply = fetch_();
  if (!reply) {
    // The page scope ending, or its deadline (the job's time bound) passing,
    // is the normal way out, not worth a line: the run says why it ended.
    if (reply.error().kind() == core::ErrorKind::kCanceled ||
        reply.error().kind() == core::ErrorKind::kDeadlineExceeded) {
      return;
    }
    core::log::error("could not retrieve document root for " + record->id() + ": " +
                     reply.error().text());
    return;
  }
  auto root = reply->is_object() ? reply->find("root") : reply->end();
  if (!reply->is_object() || root == reply->end() || !root->is_object()) {
    core::log::error("could not retrieve document root for " + record->id() +
                     ": DOM.getDocument reply has no root node");
    return;
  }
  // The reply is ours: its root is moved into the record, not copied.
  record->root_ = std::move(*root);
  add_subtree(record->nodes_, *record->root_);
}

std::string PageState::top_frame_id() const {
  core::SharedLock lock(table_mu_);
  return top_frame_id_;
}

std::optional<TopFrame> PageState::top_frame_state() const {
  std::shared_ptr<FrameRecord> record;
  std::int64_t context = 0;
  {
    core::SharedLock lock(table_mu_);
    auto it = frames_.find(top_frame_id_);
    if (it != frames_.end()) record = it->second;
    auto ctx = contexts_.find(top_frame_id_);
    if (ctx != contexts_.end()) context = ctx->second;
  }
  if (!record || context == 0) return std::nullopt;
  core::SharedLock lock(record->mu_);
  if (!record->root_) return std::nullopt;
  return TopFrame{record, context};
}

std::shared_ptr<FrameRecord> PageState::frame(const std::string& frame_id) const {
  core::SharedLock lock(table_mu_);
  auto it = frames_.find(frame_id);
  return it == frames_.end() ? nullptr : it->second;
}

std::int64_t PageState::context_id(const std::string& frame_id) const {
  core::SharedLock lock(table_mu_);
  auto it = contexts_.find(frame_id);
  return it == contexts_.end() ? 0 : it->second;
}

}  // namespace browser::page_state
