#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace httplib {
class Server;
}

namespace wallbox_sim {

struct Options {
  std::string host = "127.0.0.1";  // loopback only by default
  int port = 0;                    // 0: the system picks a free port
  std::string status = "Connected";
  std::string mode = "Eco";  // Eco, Fast or Solar as the box shows it
  // The buttons appear this long after the page's load event.
  std::chrono::milliseconds buttons_delay{0};
  // Every load shows neither a status nor a mode word.
  bool no_status = false;
  // The first this many loads of /wallbox show no status or mode word.
  int blank_loads = 0;
  // Serve the changed page (PageView::changed) from the start.
  bool changed_page = false;
};

// A stand-in for the Enpal box's web server, for tests and the quick start.
//
// Serves:
//   GET /wallbox       the page (see page.h); every GET counts as one load
//   POST|GET /press?b=<label>
//                      presses a button: counts it and applies its effect,
//                      answers the state as /state does; 400 for an unknown label
//   GET /presses       {"<label>": count, ...} for all five labels
//   GET /state         {"status", "mode", "loads", "presses": {...}}
//   GET /favicon.ico   204, so browsers make no noise
//
// With changed_page the page differs as after a firmware update
// (PageView::changed); the state behind it is the same.
//
// Effects of the buttons: Start Charging -> status Charging; Stop Charging ->
// status Finishing (a real box shows Finishing while the car is still
// plugged in after a stop); Set Eco / Set Full / Set Solar -> mode Eco /
// Fast / Solar.
//
// Thread-safe: the accessors may be called from any thread while the server
// runs on its own threads. start() and stop() belong to the owner's thread.
class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();  // stops the server if it runs
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the listening socket and starts serving. Returns the port.
  core::Result<int> start();
  // Stops serving and joins the server threads. Harmless when not started.
  void stop();

  // Set by start() before any server thread runs; read them from other
  // threads only after start() has returned.
  int port() const { return port_; }          // 0 before start()
  std::string host_port() const;              // "127.0.0.1:PORT", the tool's -host value
  std::string url() const;                    // "http://127.0.0.1:PORT/wallbox"

  int presses(std::string_view label) const;  // 0 for unknown labels
  std::map<std::string, int> all_presses() const;
  int loads() const;
  std::string status() const;
  std::string mode() const;
  void set_status(std::string status);
  void set_mode(std::string mode);
  // Serves the changed page (PageView::changed) from the next load on, or
  // the usual one again. Its new start label presses as "Start Charging".
  void set_changed_page(bool changed);

  // Wait until the count has reached `count` or `deadline` has passed.
  // A press reaches the server a few milliseconds after the click, so tests
  // wait for it instead of reading the count at once. True when reached.
  bool wait_for_presses(std::string_view label, int count,
                        std::chrono::steady_clock::time_point deadline) const;
  bool wait_for_loads(int count, std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Snapshot;
  void install_routes();
  Snapshot snapshot_locked() const;
  // Counts the press and applies its effect; false for an unknown label.
  bool press(std::string_view label);

  const Options options_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // notified on every load and press
  // Guarded by mu_:
  std::string status_;
  std::string mode_;
  std::map<std::string, int, std::less<>> presses_;
  int loads_ = 0;
  bool changed_page_ = false;

  // Declared after the state its handlers use, so it goes first; the
  // destructor's stop() has joined the listening thread by then anyway.
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

}  // namespace wallbox_sim
