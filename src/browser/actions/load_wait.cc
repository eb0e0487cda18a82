#include "browser/actions/load_wait.h"

#include <variant>

namespace browser::actions {

bool LoadWait::on_event(const contract::Event& event) {
  if (!loader_id_.empty()) {
    handle(event);
    return load_done_;
  }
  pending_events_.push_back(event);
  learn(event);
  if (!loader_id_.empty()) {
    // The events kept so far could not be attributed before; now they can.
    std::vector<contract::Event> replay;
    replay.swap(pending_events_);
    for (const contract::Event& e : replay) handle(e);
  }
  return load_done_;
}

void LoadWait::learn(const contract::Event& event) {
  const contract::EventData& d = event.data;
  if (std::holds_alternative<contract::NavigatedWithinDocument>(d)) {
    // A fragment navigation loads nothing: there is no loader to learn.
    load_done_ = true;
  } else if (const auto* nav = std::get_if<contract::FrameNavigated>(&d)) {
    if (nav->parent_id.empty()) top_frame_id_ = nav->frame_id;
  } else if (const auto* req = std::get_if<contract::RequestWillBeSent>(&d)) {
    // The navigation request of a frame is the one whose request id is the
    // loader id itself.
    if (req->frame_id == top_frame_id_ && req->loader_id == req->request_id) {
      loader_id_ = req->loader_id;
    }
  } else if (const auto* life = std::get_if<contract::LifecycleEvent>(&d)) {
    if (life->frame_id == top_frame_id_ && life->name == "init") loader_id_ = life->loader_id;
  }
}

void LoadWait::handle(const contract::Event& event) {
  const contract::EventData& d = event.data;
  if (const auto* req = std::get_if<contract::RequestWillBeSent>(&d)) {
    if (req->loader_id == loader_id_ && req->type == "Document") {
      document_request_id_ = req->request_id;
    }
  } else if (const auto* failed = std::get_if<contract::LoadingFailed>(&d)) {
    if (failed->request_id == document_request_id_) {
      load_failure_ = core::Error("page load error " + failed->error_text);
      if (failed->canceled) load_done_ = true;
    }
  } else if (const auto* life = std::get_if<contract::LifecycleEvent>(&d)) {
    if (life->frame_id == top_frame_id_ && life->name == "init") init_seen_ = true;
  } else if (std::holds_alternative<contract::LoadEventFired>(d)) {
    if (init_seen_) load_done_ = true;
  } else if (const auto* stopped = std::get_if<contract::FrameStoppedLoading>(&d)) {
    if (init_seen_ && stopped->frame_id == top_frame_id_) load_done_ = true;
  }
}

}  // namespace browser::actions
