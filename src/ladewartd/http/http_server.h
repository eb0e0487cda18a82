#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "ladewartd/http/http_message.h"
#include "ladewartd/http/listen_address.h"

struct MHD_Daemon;

namespace ladewartd {

// What the server lets one client, and all of them together, hold of the
// service. The service runs for months next to phones, televisions and
// browser tabs: no client may stall it, fill its memory or its descriptors.
struct HttpLimits {
  unsigned max_connections = 64;   // in all; more are closed on arrival
  unsigned max_per_address = 8;    // from one client (see client_group)
  // The last of the connections go only to clients that hold none yet: a
  // client with many addresses (one local process has all of 127.0.0.0/8)
  // fills the rest, and a new client still gets in.
  unsigned kept_for_new = 8;
  // From a connection's start (or, on a kept-alive connection, from the
  // request line) until the request, headers and body, is complete. Past
  // it the connection is closed, however busily the client trickles bytes.
  std::chrono::milliseconds request_time{10'000};
  std::chrono::milliseconds keep_alive_idle{30'000};  // between requests
  std::size_t max_head_bytes = 8192;  // request line and headers
  std::size_t max_body_bytes = 1024;  // however sent, chunked included
  // A streamed body (HttpReply::stream): when bytes of it have waited in
  // the socket this long (unsent, or not acknowledged) without the client
  // taking any, the connection is closed and the stream told
  // (BodyStream::stalled). The request time no longer applies once such a
  // reply has begun.
  std::chrono::milliseconds stream_stall{5'000};
};

// Who may connect to a server, and what its replies allow.
struct HttpDoor {
  // Empty: any client, each counted by its own address (client_group).
  // Otherwise the one address (in numeric_address's form) whose connections
  // are taken: a reverse proxy. Every other connection is closed as it is
  // accepted, before a byte of it is read (the log says so once). All of
  // the proxy's connections come from one address, so they count only
  // against max_connections; its clients are told apart by the first entry
  // of each request's X-Forwarded-For (forwarded_client_group: those it
  // names by no address share one group, and a request without the header
  // is the proxy's own, its health checks among them, in a group of its
  // own), and each may have max_per_address requests in progress at once,
  // with kept_for_new of them kept for clients that have none: a request
  // beyond that is answered 429.
  std::string only_peer;
  // X-Frame-Options on every reply that does not set its own.
  std::string frame_options = "DENY";
};

// The client a connection is counted against: an IPv4 address as it is, an
// IPv6 address by its /64 ("2001:db8:1:2::/64"), since a single host there
// commonly has many addresses of its own network.
std::string client_group(const sockaddr* address);
// The group of the forwarded clients a proxy names by no address
// ("unknown", "None", a name): apart from the proxy's own requests.
inline constexpr std::string_view kUnnamedForwardedClients = "unnamed";
// The client_group of the first entry of an X-Forwarded-For header (an
// address, with a port or a zone as proxies write them);
// kUnnamedForwardedClients when that entry is no address; nothing when
// the header is empty: the request is the proxy's own.
std::optional<std::string> forwarded_client_group(std::string_view forwarded_for);

// What the server calls; each may run on several connection threads at once.
struct HttpHandlers {
  // Once the headers are in, before any byte of the body is read: a reply
  // refuses the request (its body is never read, the connection closes).
  std::function<std::optional<HttpReply>(const HttpRequest&)> admit;
  // Once the whole request is in; may block for as long as a job takes.
  std::function<HttpReply(const HttpRequest&)> answer;
  // After the reply went out (or the client went away first).
  std::function<void(const HttpRequest&, int status, std::chrono::nanoseconds took)> done;
};

// The HTTP server of the service, on libmicrohttpd: a thread per connection
// (a job blocks only its own connection's thread), at most
// `max_connections` of them, and a watch thread of our own that closes
// connections whose request runs past `request_time`, which the library's
// inactivity time-out alone would let a trickling client extend for ever,
// and streams whose client stops taking them (`stream_stall`, judged by the
// bytes left unsent in the socket).
//
// Every reply carries X-Content-Type-Options: nosniff, Referrer-Policy:
// no-referrer and the door's X-Frame-Options (DENY unless it says
// otherwise), unless it sets them itself.
//
// bind(), start() and stop() belong to one thread; the handlers must stay
// valid until stop() has returned.
class HttpServer {
 public:
  HttpServer(HttpLimits limits, HttpHandlers handlers, HttpDoor door = {});
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Makes the listening socket; the port it got (port 0 lets the system
  // pick one).
  core::Result<int> bind(const ListenAddress& listen);
  // Starts serving on the bound socket, on threads of the server's own.
  core::Status start();
  // Closes the listening socket, lets the requests being answered finish
  // (for at most `drain`: their jobs end within their own bound), then
  // closes every connection, the slow ones still arriving included, and
  // waits until the handlers have returned. Streamed bodies are ended
  // first (BodyStream::end) and never waited for. Harmless twice.
  void stop(std::chrono::nanoseconds drain = std::chrono::nanoseconds(0));

  // Whether the server answers a connection of its own now, within `wait`:
  // accepted, read and answered by the library's threads, as any client's
  // request would be. The probe passes by the connection limits (a full
  // server still answers it) and reaches no handler, so it is neither logged
  // nor counted. Any thread.
  bool probe(std::chrono::nanoseconds wait);

  struct Watch;  // the request-time watch; internal

 private:
  friend struct HttpCallbacks;  // the library's callbacks, in the .cc

  const HttpLimits limits_;
  const HttpHandlers handlers_;
  const HttpDoor door_;
  int listen_fd_ = -1;  // owned until start() hands it to the daemon
  std::unique_ptr<Watch> watch_;
  MHD_Daemon* daemon_ = nullptr;

  // What the clients hold, counted by the library's callbacks.
  core::Mutex clients_mu_;
  std::map<std::string, unsigned> held_ GUARDED_BY(clients_mu_);  // by client_group
  unsigned open_ GUARDED_BY(clients_mu_) = 0;                     // clients' connections
  std::set<std::string> probes_ GUARDED_BY(clients_mu_);          // our probes' "address port"
  // Behind a proxy only (HttpDoor::only_peer): the requests in progress by
  // forwarded client (as client_group writes it), and all of them. An entry
  // goes when its count does, so there are never more than the connections.
  std::map<std::string, unsigned> forwarded_ GUARDED_BY(clients_mu_);
  unsigned forwarded_open_ GUARDED_BY(clients_mu_) = 0;
  // Whether the closing of other addresses than only_peer's has been told.
  std::atomic<bool> told_closing_{false};
  // Where a probe connects: the listening address, loopback for a wildcard.
  sockaddr_storage probe_to_{};
  socklen_t probe_to_length_ = 0;

  // The streamed bodies being written, ended by stop(); once stopping_,
  // a new one is ended as it starts.
  core::Mutex streams_mu_;
  std::set<std::shared_ptr<BodyStream>> streams_ GUARDED_BY(streams_mu_);
  bool stopping_ GUARDED_BY(streams_mu_) = false;

  core::Mutex answering_mu_;
  std::condition_variable answering_cv_;
  // Requests in, reply not yet sent (a streamed reply counts until it has
  // begun).
  int answering_ GUARDED_BY(answering_mu_) = 0;
};

}  // namespace ladewartd
