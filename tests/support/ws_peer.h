#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {

// A WebSocket server on 127.0.0.1 (a free port) that a test drives byte for
// byte, standing in for the browser's DevTools endpoint. It serves one
// client.
//
// Manual use, for the connection's own tests (dial_devtools runs on another
// thread, since it blocks until the handshake is answered):
//
//   WsPeer peer;
//   auto dialed = std::async(std::launch::async,
//                            [&] { return dial_devtools(scope, peer.endpoint()); });
//   ASSERT_TRUE(peer.handshake());          // or accept() + read_request() +
//   auto conn = dialed.get();               //    send_raw(custom response)
//   peer.send_text(R"({"id":1,"result":{}})");
//   auto frame = peer.read_frame();         // the client's next frame, unmasked
//
// Scripted-browser use, for layers above the connection: serve() runs the
// handshake and then calls `on_message` for every text message the client
// sends, on the peer's own thread; the callback (and the test, from any
// thread) answers with send_json():
//
//   WsPeer peer;
//   peer.serve([](const nlohmann::json& msg, WsPeer& p) {
//     p.send_json({{"id", msg["id"]}, {"result", nlohmann::json::object()}});
//   });
//   auto session = open_browser_session(scope, peer.endpoint());
//
// Every wait gives up after a generous limit (30 s) so that a broken test
// fails instead of hanging; failures are reported as false / nullopt.
// Sending is thread-safe; reading is for one thread at a time (the test, or
// the serve thread once serve() was called).
class WsPeer {
 public:
  WsPeer();
  // Closes the sockets and joins the serve thread.
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:PORT" + path.
  std::string endpoint(std::string_view path = "/devtools/browser/test-peer") const;

  // Waits for the client to connect.
  bool accept();
  // Reads the client's request head up to and including its empty line.
  std::optional<std::string> read_request();
  // The Sec-WebSocket-Key of the request read last (empty if none).
  const std::string& client_key() const { return client_key_; }
  // The answer a correct server gives to `key`.
  static std::string accept_key_for(std::string_view key);
  // accept() + read_request() + a correct "101 Switching Protocols".
  bool handshake();

  // Raw bytes to the client: a custom handshake response, broken frames...
  bool send_raw(std::string_view bytes);
  // One frame with everything selectable. `mask` set masks it (servers must
  // not); `rsv` sets the three reserved bits (0..7).
  struct FrameShape {
    std::uint8_t opcode = 1;
    bool fin = true;
    bool mask = false;
    std::uint8_t rsv = 0;
  };
  static std::string frame_bytes(std::string_view payload, FrameShape shape);
  bool send_frame(std::string_view payload, FrameShape shape);
  // One final unmasked text frame.
  bool send_text(std::string_view payload);
  // send_text of compact JSON.
  bool send_json(const nlohmann::json& message);

  struct Frame {
    std::string header;  // the raw header bytes (mask key included)
    bool fin = false;
    std::uint8_t rsv = 0;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;  // unmasked
  };
  // The client's next frame; nullopt when the client closed the stream.
  std::optional<Frame> read_frame();
  // True once the client has closed or shut down its side (reads EOF).
  bool wait_client_closed();

  // Closes the client socket (the browser going away without a close frame).
  void close();

  using OnMessage = std::function<void(const nlohmann::json& message, WsPeer& peer)>;
  // Starts the scripted-browser thread; see the class comment. Messages that
  // are not JSON are passed on as a JSON string holding the text.
  void serve(OnMessage on_message);

 private:
  bool read_exact(std::size_t n, std::string& out);
  bool wait_readable(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  // Set by accept(). close() only shuts it down; the destructor closes it,
  // after the serve thread is joined, so its number is never reused while
  // that thread may still read it.
  std::atomic<int> client_fd_{-1};
  std::string received_;  // bytes read but not yet consumed (reading thread only)
  std::string client_key_;
  std::atomic<bool> stopping_{false};  // set by the destructor
  std::mutex send_mu_;  // serialises writes of whole frames
  std::thread server_;
};

}  // namespace test_support
