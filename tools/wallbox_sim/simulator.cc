/*
 * Runs a small HTTP server that plays a wallbox: it hands out the page, counts page loads and
 * button presses, and reports the state as JSON. start() registers the routes, binds the port and
 * then listens on a thread of its own, which stop() joins. The route handlers run on the server's
 * threads and share status, mode, counts and the page switch with the accessors through mu_. A
 * press goes from the /press handler to press(), which updates the state and then wakes the
 * threads waiting on changed_.
 */
#include "wallbox_sim/simulator.h"

#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "wallbox_sim/page.h"

namespace wallbox_sim {

struct Simulator::Snapshot {
  std::string status;
  std::string mode;
  int loads = 0;
  std::map<std::string, int> presses;
};

namespace {

nlohmann::json presses_json(const std::map<std::string, int>& presses) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, count] : presses) out[label] = count;
  return out;
}

void reply_json(httplib::Response& res, const nlohmann::json& body) {
  res.set_header("Cache-Control", "no-store");
  // A rejected label is echoed from the request and may hold invalid UTF-8; the replace handler
  // substitutes such bytes, where the default one would throw.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

}  // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)),
      status_(options_.status),
      mode_(options_.mode),
      changed_page_(options_.changed_page) {
  // Each known label starts at zero and no key is added later, so this map also decides which
  // labels press() accepts.
  for (std::string_view label : kButtonLabels) presses_.emplace(std::string(label), 0);
}

Simulator::~Simulator() { stop(); }

core::Result<int> Simulator::start() {
  if (server_) return core::fail("wallbox simulator already started");
  server_ = std::make_unique<httplib::Server>();
  // Short keep-alive: a browser keeps its connection open, and stop() waits
  // for the connection threads.
  server_->set_keep_alive_timeout(1);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // simulator share a port that is already taken instead of failing.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  install_routes();

  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  // Both ways of binding report failure as -1, so one check covers them. The message uses
  // options_.port because port no longer holds the requested number.
  if (port <= 0) {
    server_.reset();
    return core::fail("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  port_ = port;

  // stop() only takes effect once the server runs, so start() returns only
  // after that (or after listening failed); this takes a moment at most.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The raw server pointer stays valid because the listener is joined before server_ is reset,
  // both here and in stop().
  listener_ = std::thread([server = server_.get(), done] {
    server->listen_after_bind();
    done->store(true);
  });
  // Ends when the server runs or when listening has returned; without the done flag a failed
  // listen would loop here forever.
  while (!server_->is_running() && !done->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    listener_.join();
    server_.reset();
    port_ = 0;
    return core::fail("wallbox simulator could not serve on port " + std::to_string(port));
  }
  return port_;
}

void Simulator::stop() {
  // A null server_ means not running, which makes a repeated stop() a no-op. The counts, the state
  // and port_ survive a stop.
  if (!server_) return;
  server_->stop();
  if (listener_.joinable()) listener_.join();
  server_.reset();
}

std::string Simulator::host_port() const { return options_.host + ":" + std::to_string(port_); }

std::string Simulator::url() const { return "http://" + host_port() + "/wallbox"; }

void Simulator::install_routes() {
  server_->Get("/wallbox", [this](const httplib::Request&, httplib::Response& res) {
    PageView view;
    {
      std::lock_guard lock(mu_);
      ++loads_;
      view.status = status_;
      view.mode = mode_;
      // The load is counted before the comparison: with blank_loads = 1, load 1 is blank (1 <= 1)
      // and load 2 is not.
      view.blank = options_.no_status || loads_ <= options_.blank_loads;
      view.changed = changed_page_;
    }
    changed_.notify_all();
    view.buttons_delay = options_.buttons_delay;
    // Every load must reach the server, or the blank loads would be miscounted.
    res.set_header("Cache-Control", "no-store");
    res.set_content(render_page(view), "text/html; charset=utf-8");
  });

  const auto on_press = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string label = req.get_param_value("b");
    // A missing b parameter reads as an empty label, which matches no button and is answered with
    // 400 as well.
    if (!press(label)) {
      res.status = 400;
      reply_json(res, {{"error", "unknown button"}, {"button", label}});
      return;
    }
    nlohmann::json body;
    {
      // press() has released mu_ by now, so the answer may already include a press from another
      // connection.
      std::lock_guard lock(mu_);
      const Snapshot s = snapshot_locked();
      body = {{"status", s.status}, {"mode", s.mode}, {"loads", s.loads},
              {"presses", presses_json(s.presses)}};
    }
    reply_json(res, body);
  };
  server_->Post("/press", on_press);
  server_->Get("/press", on_press);

  server_->Get("/presses", [this](const httplib::Request&, httplib::Response& res) {
    reply_json(res, presses_json(all_presses()));
  });

  server_->Get("/state", [this](const httplib::Request&, httplib::Response& res) {
    Snapshot s;
    {
      std::lock_guard lock(mu_);
      s = snapshot_locked();
    }
    reply_json(res, {{"status", s.status}, {"mode", s.mode}, {"loads", s.loads},
                     {"presses", presses_json(s.presses)}});
  });

  server_->Get("/favicon.ico",
               [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/wallbox");
  });
}

// The caller must hold mu_, which is not recursive, so locking it here would deadlock. The entries
// are copied one by one because the two maps have different comparator types.
Simulator::Snapshot Simulator::snapshot_locked() const {
  Snapshot s{status_, mode_, loads_, {}};
  for (const auto& [label, count] : presses_) s.presses.emplace(label, count);
  return s;
}

bool Simulator::press(std::string_view label) {
  // The changed page's start label counts as the first button, whichever page is being served.
  if (label == kChangedStartLabel) label = kButtonLabels[0];
  {
    std::lock_guard lock(mu_);
    auto it = presses_.find(label);
    if (it == presses_.end()) return false;
    ++it->second;
    if (label == "Start Charging") {
      status_ = "Charging";
    } else if (label == "Stop Charging") {
      status_ = "Finishing";
    } else if (label == "Set Eco") {
      mode_ = "Eco";
    } else if (label == "Set Full") {
      mode_ = "Fast";
    } else if (label == "Set Solar") {
      mode_ = "Solar";
    }
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
  return true;
}

int Simulator::presses(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = presses_.find(label);
  return it == presses_.end() ? 0 : it->second;
}

std::map<std::string, int> Simulator::all_presses() const {
  std::lock_guard lock(mu_);
  return snapshot_locked().presses;
}

int Simulator::loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

std::string Simulator::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string Simulator::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// Does not notify changed_, since the waits look at counts alone. The value holds until a start or
// stop press, or another call, replaces it.
void Simulator::set_status(std::string status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void Simulator::set_mode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

void Simulator::set_changed_page(bool changed) {
  std::lock_guard lock(mu_);
  changed_page_ = changed;
}

bool Simulator::wait_for_presses(std::string_view label, int count,
                                 std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // The condition is checked before waiting, so a deadline already past still gives the current
  // answer. An unknown label waits until the deadline and gives false.
  return changed_.wait_until(lock, deadline, [&] {
    auto it = presses_.find(label);
    return it != presses_.end() && it->second >= count;
  });
}

bool Simulator::wait_for_loads(int count, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return loads_ >= count; });
}

}  // namespace wallbox_sim
