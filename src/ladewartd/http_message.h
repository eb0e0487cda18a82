#pragma once

#include <chrono>
#include <functional>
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
  std::string client;         // the client's address, for the log
  // When the headers were complete: a request's time bound counts from here.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  // Whether the client is still connected; for a press that must not run
  // once its caller has gone. Callable from any thread while the request is
  // being answered. Empty: assumed present.
  std::function<bool()> client_present;
};

// The value of the first query argument named `key`; nothing when absent.
inline std::optional<std::string_view> query_value(const HttpRequest& request,
                                                   std::string_view key) {
  for (const auto& [name, value] : request.query) {
    if (name == key) return value;
  }
  return std::nullopt;
}

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// A plain-text reply.
inline HttpReply text_reply(int status, std::string_view body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::string(body);
  return reply;
}

}  // namespace ladewartd
