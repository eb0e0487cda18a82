#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/contract/events.h"
#include "core/error.h"
#include "core/mutex.h"

namespace browser::page_state {

// Sends DOM.getDocument {"pierce":false} through the page session and returns
// the reply's result (which carries "root"), or the command's error. Called on
// the state task while a frame lock is held, so it must not touch this page
// state itself. Injected so that this module does not depend on routing.
using FetchDocument = std::function<core::Result<nlohmann::json>()>;

// What a frame's node table holds per node: only presence matters, since no
// action reads more of a node than its id. The nodes' JSON is not kept.
struct NodeMark {};
using NodeTable = std::unordered_map<std::int64_t, NodeMark>;

// One frame of the page. Created and replaced only by PageState on the state
// task; readers on other threads hold it through a shared_ptr, so a record
// that a navigation replaced stays valid (but stale) for them.
class FrameRecord {
 public:
  explicit FrameRecord(std::string id) : id_(std::move(id)) {}
  FrameRecord(const FrameRecord&) = delete;
  FrameRecord& operator=(const FrameRecord&) = delete;

  // The frame's id; fixed for the record's life, no lock needed.
  const std::string& id() const { return id_; }

  // True when every id is in the node table (true for an empty list). Holds
  // the frame lock for reading while it looks, and waits while the state task
  // applies a DOM event or fetches the document. Any thread.
  bool has_all_nodes(const std::vector<std::int64_t>& ids) const;

  // A copy of the document root; nullopt until a fetch succeeded. Any thread.
  std::optional<nlohmann::json> document_root() const;

  // Number of nodes in the table. Any thread.
  std::size_t node_count() const;

 private:
  friend class PageState;

  const std::string id_;

  // Frame lock: guards root_ and nodes_. Taken only after the frame table
  // lock has been released (see PageState).
  mutable core::SharedMutex mu_;
  // Absent until DOM.getDocument answered.
  std::optional<nlohmann::json> root_ GUARDED_BY(mu_);
  NodeTable nodes_ GUARDED_BY(mu_);  // empty until the document is fetched
};

// The current top-level frame when it is ready for element queries: it has a
// record, a non-zero execution context id and a document root.
struct TopFrame {
  std::shared_ptr<FrameRecord> frame;
  std::int64_t context_id = 0;
};

// What the page session knows about its page, built from the Page, Runtime
// and DOM events that the browser sends.
//
// Threads: apply() is called by the page session's state task only (it is
// the only writer). The readers may be called from any thread.
//
// Locks, always in this order, never the reverse, and never nested:
//  1. the frame table lock (table_mu_), held only for short lookups and
//     updates of frames_, top_frame_id_ and contexts_; it is always released
//     before a frame lock is taken;
//  2. one record's frame lock, held for writing while a DOM event is applied
//     and through a whole document fetch (including the wait for the
//     browser's reply), and for reading by the node lookups.
// The reply to DOM.getDocument is delivered by the event task, which takes
// neither lock, so the fetch cannot block its own reply.
class PageState {
 public:
  // Starts with nothing known but the top-level frame id, which is the
  // page's target id (the browser gives a page's main frame the same id).
  // `fetch` must not be empty.
  PageState(std::string target_id, FetchDocument fetch);
  PageState(const PageState&) = delete;
  PageState& operator=(const PageState&) = delete;

  // Applies one event, in arrival order. Events of other domains, and Page
  // and Runtime events without a rule, change nothing; a DOM event kind
  // without a rule is logged as "unhandled node event <method>". On
  // DOM.documentUpdated it calls `fetch` and waits for it. State task only.
  void apply(const contract::Event& event);

  // The current top-level frame id; the target id until the first top-level
  // navigation.
  std::string top_frame_id() const;

  // The current top-level frame with its context id, or nullopt when the page
  // is not ready (no record, no context, or no document root). Waits for the
  // frame lock while a document fetch is running.
  std::optional<TopFrame> top_frame_state() const;

  // The record of a frame id, null if none.
  std::shared_ptr<FrameRecord> frame(const std::string& frame_id) const;

  // The execution context id of a frame, 0 when none.
  std::int64_t context_id(const std::string& frame_id) const;

 private:
  void apply_page(const contract::Event& event);
  void apply_runtime(const contract::Event& event);
  void apply_dom(const contract::Event& event);
  void ensure_record(const std::string& frame_id);
  std::shared_ptr<FrameRecord> top_record() const;
  void refresh_document();

  const FetchDocument fetch_;

  // Frame table lock: guards the three members below.
  mutable core::SharedMutex table_mu_;
  std::map<std::string, std::shared_ptr<FrameRecord>> frames_ GUARDED_BY(table_mu_);
  std::string top_frame_id_ GUARDED_BY(table_mu_);
  // Frame id -> execution context id.
  std::map<std::string, std::int64_t> contexts_ GUARDED_BY(table_mu_);
};

}  // namespace browser::page_state
