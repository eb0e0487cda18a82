#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ladewartd/job_queue.h"
#include "ladewartd/metrics.h"

namespace ladewartd {

// What the API needs of a request; the HTTP server fills it in.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the Authorization header; empty when absent
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

// The service's HTTP API, apart from the server that carries it:
//
//   GET  /status, /modus   200: the word as Ladewart prints it; 503: no known
//                          word after the retries (the German error text)
//   GET  /state            200: {"status","modus","read_at"} from one page load
//   POST /start, /stop, /eco, /full, /solar
//                          200: "Kommando wurde gesendet"
//   GET  /healthz          200; touches neither the box nor the browser
//   GET  /metrics          the Prometheus text format
//
// A failed job answers 502 (the page or the browser failed) or 504 (the
// time bound passed), with the error text; 503 while the service shuts down.
// Unknown paths 404, known paths with another method 405. With a token,
// every path but /healthz needs "Authorization: Bearer <token>" (401).
//
// handle() may be called from many threads at once; the queue, the metrics
// and the gauge function must outlive the Api.
class Api {
 public:
  struct Settings {
    std::string token;                                // empty: none needed
    std::chrono::nanoseconds job_timeout{std::chrono::seconds(30)};  // bound of one request
    std::function<Metrics::Gauges()> gauges;          // for /metrics; may be empty
  };

  Api(JobQueue& queue, Metrics& metrics, Settings settings);

  HttpReply handle(const HttpRequest& request);

  // The path as the metrics label it: the API's own paths, else "other".
  static std::string_view path_label(std::string_view path);

 private:
  HttpReply read_word(bool status, std::chrono::steady_clock::time_point deadline);
  HttpReply read_state(std::chrono::steady_clock::time_point deadline);
  HttpReply press(std::string_view command, std::chrono::steady_clock::time_point deadline);
  bool authorized(std::string_view authorization) const;

  JobQueue& queue_;
  Metrics& metrics_;
  const Settings settings_;
  std::string token_digest_;  // SHA-256 of the token; empty without a token
};

// The reply of a failed job: 504 for the time bound, 503 for the shutdown,
// 502 for anything else; the error text as the body.
HttpReply error_reply(const core::Error& error);

}  // namespace ladewartd
