#pragma once

// Home Assistant's ingress as far as a page can tell, for the service's
// tests: a proxy on loopback that takes a browser's requests under
// /api/hassio_ingress/<token>/, takes that prefix off, adds the headers
// Home Assistant adds and passes each request on from the ingress peer's
// address (a loopback address of the test's choice). One request per
// connection ("Connection: close" both ways), which keeps it small and
// passes a live-event stream through as it comes.

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace support {

class IngressProxy {
 public:
  // Passes requests on to 127.0.0.1:`upstream_port`, from `peer`, for the
  // Home Assistant user named `user`. With `hold_event_streams`, the
  // answer to a request for Server-Sent Events never reaches the browser,
  // as Home Assistant's releases before 2026 buffered it.
  IngressProxy(int upstream_port, std::string peer, std::string user,
               bool hold_event_streams = false);
  // Ends every connection and joins their threads.
  ~IngressProxy();
  IngressProxy(const IngressProxy&) = delete;
  IngressProxy& operator=(const IngressProxy&) = delete;

  // The page's address through the proxy, with its trailing slash.
  std::string page_url() const;
  static constexpr const char* kPrefix = "/api/hassio_ingress/Zm9vYmFy";

 private:
  void accept_loop();
  void relay(int client);
  // Registers `fd` to be shut down by the destructor; false once it runs.
  bool track(int fd);
  void untrack(int fd);

  const int upstream_port_;
  const std::string peer_;
  const std::string user_;
  const bool hold_event_streams_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::set<int> open_;                // guarded by mu_: sockets in use
  bool ending_ = false;               // guarded by mu_
  std::vector<std::jthread> relays_;  // guarded by mu_
  std::jthread acceptor_;             // last: uses the members above
};

}  // namespace support
