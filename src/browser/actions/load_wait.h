#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/contract/events.h"
#include "core/error.h"

namespace browser::actions {

// The rules that decide when a navigation has loaded, over the page events
// that arrive after Page.navigate was sent (and some that arrive before its
// reply). Pure: it neither waits nor sends; load_page feeds it events.
//
// The browser reports a navigation through events of several domains, and
// the first of them arrive before anything says which navigation they belong
// to. So the wait has two phases:
//  - learning (loader id unknown): every event is kept in arrival order
//    until a top-frame Document request whose loaderId equals its requestId,
//    or the top frame's "init" lifecycle event, names the loader; then the
//    kept events are handled in order, the current one last. A top-level
//    Page.frameNavigated while learning moves the followed frame; a
//    navigation within the document finishes the wait at once.
//  - following (loader id known): each event is handled as it comes.
// Handling: the Document request of the loader is remembered; its failure is
// recorded ("page load error %s") and finishes the wait if it was canceled;
// after the top frame's "init", Page.loadEventFired or the top frame's
// Page.frameStoppedLoading finishes it. A load event before "init" belongs
// to the previous document (it carries no frame id) and is ignored.
//
// Not thread-safe: the caller guards it (load_page holds a mutex).
class LoadWait {
 public:
  explicit LoadWait(std::string top_frame_id) : top_frame_id_(std::move(top_frame_id)) {}

  // Handles one event; true when the wait has reached a finishing event
  // (now or before).
  bool on_event(const contract::Event& event);

  bool load_done() const { return load_done_; }
  // The recorded failure of the Document request, if any. The result of a
  // finished wait: this error if set, else success.
  const std::optional<core::Error>& load_failure() const { return load_failure_; }
  // Empty while learning.
  const std::string& loader_id() const { return loader_id_; }
  const std::string& top_frame_id() const { return top_frame_id_; }

 private:
  void learn(const contract::Event& event);
  void handle(const contract::Event& event);

  std::string top_frame_id_;
  std::string loader_id_;
  std::string document_request_id_;  // empty until the loader's Document request was seen
  std::optional<core::Error> load_failure_;
  bool init_seen_ = false;
  bool load_done_ = false;
  // Events received while learning, oldest first; emptied by the replay.
  std::vector<contract::Event> pending_events_;
};

}  // namespace browser::actions
