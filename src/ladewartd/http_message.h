#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ladewartd {

// One request as the service sees it, once its headers are in. The server
// fills it in; the API decides on it.
struct HttpRequest {
  std::string method;
  std::string path;           // percent-decoded, without the query
  // The query's arguments, percent-decoded, in the order sent; a key
  // without '=' has an empty value.
  std::vector<std::pair<std::string, std::string>> query;
  std::string host;           // the Host header; empty when absent
  std::optional<std::string> origin;  // the Origin header, when sent
  std::string authorization;  // the Authorization header; empty when absent
  // The X-Ladewart-Client header: "page" from the service's own page; empty
  // when absent.
  std::string client_kind;
  std::string cookie;         // the Cookie header; empty when absent
  std::string client;         // the client's address, for the log
  // What a reverse proxy says of the request it passes on (empty when
  // absent): X-Forwarded-Host, X-Forwarded-Proto and X-Remote-User-Name.
  // Only a listener for one proxy (HttpDoor::only_peer) trusts them.
  std::string forwarded_host;
  std::string forwarded_proto;
  std::string remote_user;
  // When the headers were complete: a request's time bound counts from here.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  // Whether the client is still connected; for a press that must not run
  // once its caller has gone. Callable from any thread while the request is
  // being answered. Empty: assumed present.
  std::function<bool()> client_present;
  // The body as sent (at most the server's body limit); filled in before
  // the request is answered, never at admit().
  std::string body;
};

// The value of the first query argument named `key`; nothing when absent.
inline std::optional<std::string_view> query_value(const HttpRequest& request,
                                                   std::string_view key) {
  for (const auto& [name, value] : request.query) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// A reply body that is written as it comes, for as long as the connection
// lasts (the live events). The server asks for it piece by piece on the
// connection's thread and stops asking when the client does not take what
// it was given (HttpLimits::stream_stall).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, blocking until there is one; nothing ends
  // the body. The connection's thread only.
  virtual std::optional<std::string> next() = 0;
  // Ends the body: a next() waiting returns nothing at once, as does every
  // later one. Any thread; harmless twice.
  virtual void end() = 0;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  // Set: the body comes from here instead of `body`, of a length not known
  // in advance (chunked), until the stream or the connection ends.
  std::shared_ptr<BodyStream> stream;
};

// A plain-text reply.
inline HttpReply text_reply(int status, std::string_view body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::string(body);
  return reply;
}

}  // namespace ladewartd
