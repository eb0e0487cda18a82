#pragma once

// Test-only: an in-memory connection the test scripts message by message,
// log capture, and a fixture that holds a browser session on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/connection/connection.h"
#include "browser/routing/browser_session.h"
#include "browser/routing/page_session.h"
#include "core/error.h"
#include "core/log.h"
#include "core/message.h"
#include "core/scope.h"

namespace browser::routing::test {

using nlohmann::json;

// Long enough for a loaded shared machine; reached only when a test fails.
inline constexpr std::chrono::seconds kPatience{30};

// The browser's end of a FakeConnection, driven by the test: what the
// session will read next, what it has written, and whether it closed.
class Peer {
 public:
  void send(core::Message message) { push(std::optional<core::Message>(std::move(message))); }
  void send_end_of_stream() { push(std::optional<core::Message>()); }
  void fail_read(core::Error error) { push(core::fail(std::move(error))); }
  void fail_writes(std::optional<core::Error> error) {
    std::lock_guard lock(mu_);
    write_failure_ = std::move(error);
  }

  // The messages written so far, once there are at least `count` of them
  // (fewer if the wait gave up).
  std::vector<core::Message> wait_written(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return written_.size() >= count; });
    return written_;
  }
  bool wait_closed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Connection side.
  core::Result<std::optional<core::Message>> read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
    if (closed_) return core::fail("use of closed network connection");
    core::Result<std::optional<core::Message>> next = std::move(inbound_.front());
    inbound_.pop_front();
    return next;
  }
  core::Status write(const core::Message& message) {
    std::lock_guard lock(mu_);
    if (closed_) return core::fail("use of closed network connection");
    if (write_failure_) return core::fail(*write_failure_);
    written_.push_back(message);
    cv_.notify_all();
    return {};
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void push(core::Result<std::optional<core::Message>> item) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(item));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_:
  std::deque<core::Result<std::optional<core::Message>>> inbound_;
  std::vector<core::Message> written_;
  std::optional<core::Error> write_failure_;
  bool closed_ = false;
};

// Like the real connection, a read blocked at the close fails.
class FakeConnection : public connection::Connection {
 public:
  explicit FakeConnection(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  core::Result<std::optional<core::Message>> read_message() override { return peer_->read(); }
  core::Status write_message(const core::Message& message) override {
    return peer_->write(message);
  }
  core::Status close_connection() override {
    peer_->close();
    return {};
  }

 private:
  std::shared_ptr<Peer> peer_;
};

inline core::Message reply(std::int64_t id, json result, std::string session_id = "") {
  core::Message m;
  m.id = id;
  m.session_id = std::move(session_id);
  m.result = std::move(result);
  return m;
}

inline core::Message error_reply(std::int64_t id, std::int64_t code, std::string message,
                                 std::string session_id = "") {
  core::Message m;
  m.id = id;
  m.session_id = std::move(session_id);
  m.error = core::ProtocolError{code, std::move(message)};
  return m;
}

inline core::Message event(std::string method, json params, std::string session_id = "") {
  core::Message m;
  m.method = std::move(method);
  m.session_id = std::move(session_id);
  m.params = std::move(params);
  return m;
}

// The error log lines written while it lives, without their time stamp.
class LogCapture {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True once `line` has been written.
  bool wait_for(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  void add(std::string_view line) {
    constexpr std::size_t kStampLength = sizeof("2025/04/18 17:13:30 ") - 1;
    if (line.size() >= kStampLength) line.remove_prefix(kStampLength);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  // Last: it goes first, before what it writes into.
  core::log::ScopedSink sink_{[this](std::string_view line) { add(line); }};
};

// Values seen by a listener or a sink on another thread.
template <class T>
class Recorder {
 public:
  void add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::vector<T> values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  // The values, once there are at least `count` (fewer if the wait gave up).
  std::vector<T> wait_count(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return values_.size() >= count; });
    return values_;
  }
  // True once a value equal to `value` was added.
  bool wait_for(const T& value) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(values_.begin(), values_.end(), value) != values_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;  // guarded by mu_
};

// A listener that records the method of each event and "reply N" for each
// reply.
template <class Rec>
Listener recording_listener(Rec& recorder) {
  return [&recorder](const Inbound& item) {
    if (item.event != nullptr) {
      recorder.add(item.event->method);
    } else {
      recorder.add("reply " + std::to_string(item.reply->id));
    }
  };
}

using CommandResult = core::Result<json>;

// Runs `command` on a thread of its own.
template <class F>
std::future<CommandResult> start(F command) {
  return std::async(std::launch::async, std::move(command));
}

// The result of a started command, or a failure that names the wait.
inline CommandResult finish(std::future<CommandResult>& pending) {
  if (pending.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the command did not finish";
    return core::fail("still waiting");
  }
  return pending.get();
}

// A browser session on a FakeConnection, bound to a page scope of its own.
// Destruction ends the page scope first, as closing a page scope does, so
// that every command and sink still waiting returns.
class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    page_scope_.end();
    page_.reset();
    browser_.reset();
  }

  LogCapture log_;
  const core::Scope page_scope_ = core::Scope::background().child();
  const std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::shared_ptr<BrowserSession> browser_ =
      std::make_shared<BrowserSession>(page_scope_, std::make_unique<FakeConnection>(peer_));
  std::shared_ptr<PageSession> page_;
};

}  // namespace browser::routing::test
