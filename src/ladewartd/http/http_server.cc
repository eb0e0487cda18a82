#include "ladewartd/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/log.h"
#include "ladewartd/http/http_addresses.h"
#include "ladewartd/http/http_watch.h"

namespace ladewartd {

using Clock = std::chrono::steady_clock;

// Connections the library takes beyond the clients' limit: our own probes.
constexpr unsigned kProbeRoom = 2;

namespace {

// What the server keeps of one connection (its socket context).
struct Connection {
  int fd = -1;
  std::string client;
  std::string group;  // client_group(); empty for a probe of our own
  bool probe = false;
  bool answered_before = false;  // a request on it has been answered
};

// What the server keeps of one request (the library's request context).
struct Exchange {
  HttpRequest request;
  std::size_t body_bytes = 0;
  int status = 0;         // of the reply queued; 0 while none is
  bool head_seen = false;  // the first call, with the headers, has been made
  bool answering = false;  // counted in HttpServer::answering_ until completed
  bool probe = false;      // our own: answered at the headers, no handler told
  // Behind a proxy: the forwarded client this request is counted against in
  // HttpServer::forwarded_ until completed; empty while it is not counted.
  std::string forwarded_client;
  std::string_view frame_options = "DENY";  // the server's door's; outlives the exchange
};

std::string header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value == nullptr ? std::string() : std::string(value);
}

// A client that has closed its end (FIN or reset) is gone; one that merely
// sent more bytes (a pipelined request) is still there.
bool socket_open(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The headers every reply gets, whatever its path: they cost nothing, and
// no answer of the service is meant to be sniffed into another type, to
// tell another site where it came from, or to be shown in another site's
// frame (the door says which frames, if any, may show it).
constexpr std::pair<const char*, const char*> kCommonHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

void add_headers(MHD_Response* response, const HttpReply& reply, bool close,
                 std::string_view frame_options) {
  MHD_add_response_header(response, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  auto own = [&reply](std::string_view name) {
    return std::any_of(reply.headers.begin(), reply.headers.end(),
                       [name](const auto& h) { return same_name(h.first, name); });
  };
  for (const auto& [name, value] : kCommonHeaders) {
    if (!own(name)) MHD_add_response_header(response, name, value);
  }
  if (!own("X-Frame-Options") && !frame_options.empty()) {
    MHD_add_response_header(response, "X-Frame-Options", std::string(frame_options).c_str());
  }
  if (close) MHD_add_response_header(response, "Connection", "close");
}

MHD_Result queue(MHD_Connection* connection, Exchange& exchange, const HttpReply& reply,
                 bool close) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  add_headers(response, reply, close, exchange.frame_options);
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) exchange.status = reply.status;
  return queued;
}

// The library's own messages (a thread that could not start, a limit hit)
// are worth a line, but a flood of connections must not become a flood of
// lines: one a second at most.
void library_message(void*, const char* format, va_list args) {
  static std::atomic<Clock::rep> last{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  Clock::rep before = last.load();
  if (before != 0 && now - before < second) return;
  if (!last.compare_exchange_strong(before, now)) return;
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = "ERROR: http: ";
  line += text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  core::log::access(line);
}

}  // namespace

// A streamed body on its way out: the piece the library is being handed,
// and where to report that the client took it.
struct StreamedBody {
  HttpServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::shared_ptr<BodyStream> stream;
  std::string piece;
  std::size_t handed = 0;  // bytes of `piece` given to the library
};

struct HttpCallbacks {
  // Before the library takes a connection on (on its listening thread, one
  // connection after the other; the count grows only in on_connection,
  // which the same thread calls next for a connection it took).
  static MHD_Result on_accept(void* cls, const sockaddr* address, socklen_t) {
    auto* server = static_cast<HttpServer*>(cls);
    const HttpLimits& limits = server->limits_;
    core::MutexLock lock(server->clients_mu_);
    if (server->probes_.contains(endpoint_text(address))) return MHD_YES;
    if (!server->door_.only_peer.empty()) {
      // Only the proxy, which has its own clients counted per request.
      if (address_text(address) != server->door_.only_peer) {
        // Said once, not per connection: a scan or a misdirected client
        // must not fill the log, and once is enough to find a wrong peer.
        if (!server->told_closing_.exchange(true)) {
          core::log::info("http: closing the connections of every address but " +
                          server->door_.only_peer + " (the first from " +
                          address_text(address) + ")");
        }
        return MHD_NO;
      }
      return server->open_ < limits.max_connections ? MHD_YES : MHD_NO;
    }
    auto it = server->held_.find(client_group(address));
    const unsigned held = it == server->held_.end() ? 0 : it->second;
    if (held >= limits.max_per_address || server->open_ >= limits.max_connections) return MHD_NO;
    const unsigned shared =
        limits.max_connections - std::min(limits.kept_for_new, limits.max_connections);
    if (held > 0 && server->open_ >= shared) return MHD_NO;
    return MHD_YES;
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* state = new Connection;
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* address =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      state->fd = fd != nullptr ? fd->connect_fd : -1;
      const sockaddr* client = address != nullptr ? address->client_addr : nullptr;
      state->client = address_text(client);
      {
        core::MutexLock lock(server->clients_mu_);
        state->probe = server->probes_.contains(endpoint_text(client));
        if (!state->probe) {
          state->group = client_group(client);
          ++server->held_[state->group];
          ++server->open_;
        }
      }
      *socket_context = state;
      // The first request's time counts from the connection: its first byte
      // cannot come earlier, and a client that sends nothing holds a slot.
      server->watch_->set(connection, state->fd, Clock::now() + server->limits_.request_time);
    } else {
      server->watch_->remove(connection);
      auto* state = static_cast<Connection*>(*socket_context);
      if (state != nullptr && !state->probe) {
        core::MutexLock lock(server->clients_mu_);
        auto it = server->held_.find(state->group);
        if (it != server->held_.end() && --it->second == 0) server->held_.erase(it);
        --server->open_;
      }
      delete state;
      *socket_context = nullptr;
    }
  }

  // Called once a request line is in. On a kept-alive connection that starts
  // the next request's time; the idle time before it is the library's
  // inactivity time-out, cut short by the watch as well.
  static void* on_request_line(void* cls, const char*, MHD_Connection* connection) {
    auto* server = static_cast<HttpServer*>(cls);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (state != nullptr && state->answered_before) {
      server->watch_->set(connection, -1, Clock::now() + server->limits_.request_time);
    }
    return nullptr;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload_data,
                               size_t* upload_data_size, void** request_context) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*request_context);
    if (exchange == nullptr) {
      exchange = new Exchange;
      exchange->frame_options = server->door_.frame_options;
      *request_context = exchange;
    }
    if (!exchange->head_seen) return on_head(*server, connection, url, method, *exchange);

    if (*upload_data_size > 0) {
      exchange->body_bytes += *upload_data_size;
      // A body beyond what the API takes (a login's form) or any client
      // would send by mistake: close instead of reading on. (A refused
      // request never comes here: its body is not read.)
      if (exchange->status != 0 || exchange->body_bytes > server->limits_.max_body_bytes) {
        *upload_data_size = 0;
        return MHD_NO;
      }
      exchange->request.body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (exchange->status != 0) return MHD_YES;  // answered at the headers

    // The whole request is in: from here the job's own bound applies.
    server->watch_->set(connection, -1, std::nullopt);
    {
      core::MutexLock lock(server->answering_mu_);
      ++server->answering_;
      exchange->answering = true;
    }
    HttpReply reply = server->handlers_.answer(exchange->request);
    if (reply.stream) return queue_stream(*server, connection, *exchange, std::move(reply));
    return queue(connection, *exchange, reply, false);
  }

  // A reply whose body goes on for as long as the stream does. It is
  // answered once it begins: a stop() that drains the requests being
  // answered does not wait for it.
  static MHD_Result queue_stream(HttpServer& server, MHD_Connection* connection, Exchange& exchange,
                                 HttpReply reply) {
    {
      core::MutexLock lock(server.answering_mu_);
      --server.answering_;
      exchange.answering = false;
    }
    server.answering_cv_.notify_all();
    auto* body = new StreamedBody{&server, connection, reply.stream, {}, 0};
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &read_stream, body, &free_stream);
    if (response == nullptr) {
      reply.stream->end();
      delete body;
      return MHD_NO;
    }
    {
      core::MutexLock lock(server.streams_mu_);
      server.streams_.insert(reply.stream);
      if (server.stopping_) reply.stream->end();
    }
    // What the kernel keeps for a client that stopped reading: a small
    // buffer makes "the client did not take it" show within a few events
    // instead of after megabytes (an event is a few hundred bytes).
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (fd != nullptr) {
      const int size = 16 * 1024;
      ::setsockopt(fd->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    add_headers(response, reply, false, exchange.frame_options);
    MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);  // the library keeps it while it writes; free_stream at the end
    if (queued == MHD_YES) {
      exchange.status = reply.status;
      server.watch_->watch_stream(connection, reply.stream);
    }
    return queued;
  }

  // The library wants the next bytes of a streamed body: it asks once it
  // has given the kernel what it had. Blocks in next() (the connection has
  // a thread of its own); whether the client takes what the kernel holds is
  // the watch's to judge.
  static ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto* body = static_cast<StreamedBody*>(cls);
    if (body->handed == body->piece.size()) {
      do {
        std::optional<std::string> next = body->stream->next();
        if (!next) return MHD_CONTENT_READER_END_OF_STREAM;
        body->piece = std::move(*next);
        body->handed = 0;
      } while (body->piece.empty());
    }
    const std::size_t n = std::min(max, body->piece.size() - body->handed);
    std::memcpy(buffer, body->piece.data() + body->handed, n);
    body->handed += n;
    return static_cast<ssize_t>(n);
  }

  static void free_stream(void* cls) {
    auto* body = static_cast<StreamedBody*>(cls);
    body->stream->end();
    {
      core::MutexLock lock(body->server->streams_mu_);
      body->server->streams_.erase(body->stream);
    }
    delete body;
  }

  static MHD_Result on_head(HttpServer& server, MHD_Connection* connection, const char* url,
                            const char* method, Exchange& exchange) {
    exchange.head_seen = true;
    HttpRequest& request = exchange.request;
    request.received = Clock::now();
    request.method = method;
    request.path = url;
    request.host = header(connection, "Host");
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          static_cast<HttpRequest*>(cls)->query.emplace_back(key, value != nullptr ? value : "");
          return MHD_YES;
        },
        &request);
    if (const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin")) {
      request.origin = origin;
    }
    request.authorization = header(connection, "Authorization");
    request.cookie = header(connection, "Cookie");
    request.client_kind = header(connection, "X-Ladewart-Client");
    request.forwarded_host = header(connection, "X-Forwarded-Host");
    request.forwarded_proto = header(connection, "X-Forwarded-Proto");
    request.remote_user = header(connection, "X-Remote-User-Name");
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    const auto* state = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (state != nullptr && state->probe) {
      exchange.probe = true;
      return queue(connection, exchange, text_reply(200, "ok"), true);
    }
    if (state != nullptr) {
      request.client = state->client;
      request.client_group = state->group;
      const int fd = state->fd;
      request.client_present = [fd] { return socket_open(fd); };
    }

    const std::string length_text = header(connection, "Content-Length");
    const bool has_body = !header(connection, "Transfer-Encoding").empty() ||
                          (!length_text.empty() && length_text != "0");
    const MHD_ConnectionInfo* head_size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (head_size != nullptr && head_size->header_size > server.limits_.max_head_bytes) {
      return queue(connection, exchange, text_reply(431, "request header fields too large"), true);
    }
    if (!server.door_.only_peer.empty() &&
        !count_forwarded(server, exchange, header(connection, "X-Forwarded-For"))) {
      HttpReply reply = text_reply(429, "too many requests");
      reply.headers.emplace_back("Retry-After", "5");
      return queue(connection, exchange, reply, has_body);
    }
    std::optional<HttpReply> refused = server.handlers_.admit(request);
    if (refused) return queue(connection, exchange, *refused, has_body);
    std::size_t length = 0;
    auto [end, ec] =
        std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (!length_text.empty() &&
        (ec != std::errc() || end != length_text.data() + length_text.size() ||
         length > server.limits_.max_body_bytes)) {
      return queue(connection, exchange, text_reply(413, "request body too large"), true);
    }
    return MHD_YES;
  }

  // Counts the request against its forwarded client, behind a proxy; false
  // when that client, or the server, has no room for it. The same shares as
  // the connections of clients met directly (on_accept), but for requests
  // in progress: the proxy keeps its connections open and sends any
  // client's request on any of them.
  static bool count_forwarded(HttpServer& server, Exchange& exchange,
                              std::string_view forwarded_for) {
    const HttpLimits& limits = server.limits_;
    std::optional<std::string> forwarded = forwarded_client_group(forwarded_for);
    // The proxy's own requests (the Supervisor's health checks among them)
    // have a group of their own, which the clients' requests never fill.
    const bool own = !forwarded;
    std::string client = forwarded.value_or(server.door_.only_peer);
    core::MutexLock lock(server.clients_mu_);
    auto it = server.forwarded_.find(client);
    const unsigned held = it == server.forwarded_.end() ? 0 : it->second;
    const unsigned shared =
        limits.max_connections - std::min(limits.kept_for_new, limits.max_connections);
    if (held >= limits.max_per_address ||
        (!own && held > 0 && server.forwarded_open_ >= shared)) {
      return false;
    }
    ++server.forwarded_[client];
    ++server.forwarded_open_;
    exchange.forwarded_client = std::move(client);
    return true;
  }

  static void uncount_forwarded(HttpServer& server, const Exchange& exchange) {
    if (exchange.forwarded_client.empty()) return;
    core::MutexLock lock(server.clients_mu_);
    auto it = server.forwarded_.find(exchange.forwarded_client);
    if (it != server.forwarded_.end() && --it->second == 0) server.forwarded_.erase(it);
    --server.forwarded_open_;
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                           MHD_RequestTerminationCode) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*request_context);
    *request_context = nullptr;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<Connection*>(info->socket_context)->answered_before = true;
    }
    // Idle until the next request line; the library's inactivity time-out
    // and this deadline both end a connection that stays silent.
    server->watch_->set(connection, -1, Clock::now() + server->limits_.keep_alive_idle);
    if (exchange == nullptr) return;
    uncount_forwarded(*server, *exchange);
    if (exchange->answering) {
      {
        core::MutexLock lock(server->answering_mu_);
        --server->answering_;
      }
      server->answering_cv_.notify_all();
    }
    if (exchange->head_seen && !exchange->probe && server->handlers_.done) {
      server->handlers_.done(exchange->request, exchange->status,
                             Clock::now() - exchange->request.received);
    }
    delete exchange;
  }
};

HttpServer::HttpServer(HttpLimits limits, HttpHandlers handlers, HttpDoor door)
    : limits_(limits),
      handlers_(std::move(handlers)),
      door_(std::move(door)),
      watch_(std::make_unique<Watch>(limits_.stream_stall)) {}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

core::Status HttpServer::start() {
  if (listen_fd_ < 0) return core::fail("the server has no listening socket");
  // The memory of one connection: its read buffer and parsed headers live
  // in this pool, so a request line or headers beyond it are refused by the
  // library (414, 431) without ever costing more; the exact head limit is
  // checked once the headers are in.
  const std::size_t pool = 2 * limits_.max_head_bytes + 4096;
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
          MHD_USE_ITC | MHD_USE_ERROR_LOG,
      0, &HttpCallbacks::on_accept, this, &HttpCallbacks::on_request, this,
      // First, so that the library's messages about the options go here too.
      MHD_OPTION_EXTERNAL_LOGGER, &library_message, nullptr,
      MHD_OPTION_LISTEN_SOCKET, listen_fd_,
      // The clients' limits are on_accept's; the library's own is above
      // them by room for probes.
      MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections + kProbeRoom,
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(
          std::chrono::ceil<std::chrono::seconds>(limits_.keep_alive_idle).count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
      MHD_OPTION_NOTIFY_CONNECTION, &HttpCallbacks::on_connection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::on_completed, this,
      MHD_OPTION_URI_LOG_CALLBACK, &HttpCallbacks::on_request_line, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr) return core::fail("cannot start the HTTP server");
  listen_fd_ = -1;  // the daemon's now; it closes it when it stops
  return {};
}

void HttpServer::stop(std::chrono::nanoseconds drain) {
  if (daemon_ == nullptr) return;
  // No new connections; the listening socket comes back to us to close.
  // (The daemon's threads may look at it until the daemon has stopped, so it
  // is closed only then.)
  const MHD_socket listening = MHD_quiesce_daemon(daemon_);
  // A stream lasts until its client goes: each is ended now (its client
  // sees the body end), and none holds up the stop.
  std::set<std::shared_ptr<BodyStream>> streams;
  {
    core::MutexLock lock(streams_mu_);
    stopping_ = true;
    streams = streams_;
  }
  for (const std::shared_ptr<BodyStream>& stream : streams) stream->end();
  // Stopping the daemon shuts every connection down at once, also one whose
  // reply is about to go out: the caller of a press that was made would
  // never learn it. So the requests being answered finish first.
  {
    core::MutexLock lock(answering_mu_);
    answering_cv_.wait_for(lock.unique(), drain, [this] {
      answering_mu_.assert_held();
      return answering_ == 0;
    });
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

}  // namespace ladewartd
