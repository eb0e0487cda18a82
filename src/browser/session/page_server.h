#pragma once

// For the real-browser session tests: a loopback HTTP server with one page,
// on a port of its own choosing.

#include <httplib.h>

#include <string>
#include <thread>
#include <utility>

namespace browser::session::testing {

class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  const std::string page_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace browser::session::testing
