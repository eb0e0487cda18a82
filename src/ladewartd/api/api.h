#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ladewartd/history/charging_log.h"
#include "ladewartd/http/http_message.h"
#include "ladewartd/jobs/job_queue.h"
#include "ladewartd/state/kept_state.h"
#include "ladewartd/api/login.h"
#include "ladewartd/ops/metrics.h"

namespace ladewartd {

// The service's HTTP API, apart from the server that carries it:
//
//   GET  /status, /modus   200: the word as Ladewart prints it; 503: no known
//                          word after the retries (the German error text)
//   GET  /state            200: {"status","modus","read_at"} from one page load
//   ?max_age=SECONDS       on the three reads: the kept state answers when it
//                          is at most that old (with an Age header), without
//                          a page load; otherwise the page is read afresh.
//                          400 for a value that is not a whole number
//   POST /start, /stop, /eco, /full, /solar
//                          200: "Kommando wurde gesendet"
//   GET  /history?since=&until=
//                          200: the charging log's entries in the window
//                          (ISO 8601 UTC or Unix seconds; the last day by
//                          default; at most 400 days), as JSON
//   GET  /sessions?limit=  200: the newest charging sessions (20 by default,
//                          at most 100), as JSON
//                          Both: 400 for a malformed query, 503 while the
//                          charging log is off after a fault of its file,
//                          each with {"error":"..."}; neither needs a job
//   GET  /healthz          200; touches neither the box nor the browser
//   GET  /metrics          the Prometheus text format
//   GET  /events           the live events (text/event-stream, see
//                          EventHub); 503 with Retry-After when no more
//                          streams may open, or while the service shuts
//                          down, the body saying which
//   POST /login            form body token=TOKEN: 204 with a session cookie
//                          (ladewart_session) that counts as the token from
//                          then on; a wrong token 401 and a spent budget
//                          429, as for every token (see LoginThrottle).
//                          Without a token set: 204, no cookie
//   POST /logout           ends the cookie's session; 204
//   GET  /diagnostics      200: what the service saw of the box (JSON, see
//                          Settings::diagnostics), with a file name to save
//                          it under; needs no job
//   GET  /diagnostics/page.png
//                          200: a picture of the box's page (PNG), from a
//                          load of its own through the queue, as a read
//   GET  /, /words.js, /page.js, /page.css
//                          the service's own page (see page.h); no token
//                          needed, the page's headers on every reply
//
// A press from a request with "X-Ladewart-Client: page" is the page's
// (Route::kPage), any other one Route::kHttp.
//
// A failed job answers 502 (the page or the browser failed) or 504 (the
// time bound, counted from the request's headers, passed), with the error
// text; 503 while the service shuts down. /state answers its errors as JSON
// ({"error":...,"status":null,"modus":null}) with the same codes.
//
// Before anything else, at the door (admit), in this order:
//   421  the Host is not a loopback address or name, the listen address or
//        one of the allowed hosts: a name that a foreign page made resolve
//        to this machine (DNS rebinding) is refused. With a token set, the
//        paths that need it skip this: a rebound page has no token, and the
//        token is checked next (a session cookie counts only by a known
//        name)
//   403  an Origin is sent and is not the service's own ("http://" + Host):
//        a page of another site, even one that sends no preflight
//   401  a token is set and not sent ("Authorization: Bearer <token>", or
//        the cookie of a live session); /healthz, /login, /logout and the
//        page's files need none. Every answer comes at once; guessing
//        is bounded by a budget of verdicts per client group
//        (LoginThrottle): a token the group sent before and was told is
//        wrong is refused again without costing anything, and while the
//        budget is spent a token, right or wrong, gets
//   429  with Retry-After, unweighed. An unknown or expired session's 401
//        clears its cookie; another scheme (Basic) is no credential of ours
//   404  unknown paths; 405 known paths with another method, and HEAD where
//        a job would be needed (HEAD never starts one), with Allow
// (a refusal of the page's paths carries the page's headers too)
//
// The ingress door (Door::kIngress) is for Home Assistant's ingress proxy
// alone: the server closes every other client's connection at once. The
// proxy has authenticated the user, passes the browser's own Host and
// Origin on, and shows the page in a frame of Home Assistant's origin, so
// there:
//   any Host is accepted (it is the one the browser used for Home Assistant)
//   403  an Origin is sent and is neither X-Forwarded-Proto "://"
//        X-Forwarded-Host nor "http://" or "https://" + Host, nor, when
//        the Host names no port, that name on any port (a TLS proxy on a
//        port of its own that passed the Host on without it: the name
//        tells the sites apart, a foreign page's is another)
//   no token and no login is needed; /login answers 204 without a cookie
//   the page may be framed by its own origin (frame-ancestors 'self')
//
// admit() and handle() may be called from many threads at once; handle()
// blocks while a job runs, admit() never. The queue,
// the kept state, the metrics and the gauge function must outlive the Api.
// Which listener a request came in by.
enum class Door {
  kApi,      // the API listener
  kIngress,  // the ingress listener: Home Assistant's proxy only
};

class Api {
 public:
  struct Settings {
    std::string token;                                // empty: none needed
    std::chrono::nanoseconds job_timeout{std::chrono::seconds(30)};  // bound of one request
    std::function<Metrics::Gauges()> gauges;          // for /metrics; may be empty
    std::string listen_host;                          // accepted as Host; empty: none
    std::vector<std::string> allow_hosts;             // more names accepted as Host
    // /history and /sessions; null: they answer 503. Must outlive the Api.
    ChargingLog* charging_log = nullptr;
    // A new live-event stream, or why none may open now (its text is the
    // 503's body). Empty: /events answers 404.
    // The argument: whether the stream's client is still there.
    std::function<core::Result<std::shared_ptr<BodyStream>>(std::function<bool()>)> open_events;
    Sessions::Settings sessions;
    LoginThrottle::Settings login_throttle;
    // The document of /diagnostics, made when asked; empty: 404. It must
    // hold no secret (the caller may attach it to a public report).
    std::function<std::string()> diagnostics;
  };

  Api(JobQueue& queue, const KeptState& kept, Metrics& metrics, Settings settings);

  // The refusal of a request whose headers are in, before its body is read
  // and before any job; nothing when it may go on. Never waits.
  std::optional<HttpReply> admit(const HttpRequest& request, Door door = Door::kApi);
  // The answer to a whole request (admit() included); blocks while its job
  // runs, at most until request.received + job_timeout.
  HttpReply handle(const HttpRequest& request, Door door = Door::kApi);

  // The path as the metrics label it: the API's own paths, else "other".
  static std::string_view path_label(std::string_view path);

 private:
  HttpReply read_word(bool status, std::chrono::steady_clock::time_point deadline);
  HttpReply read_state(std::chrono::steady_clock::time_point deadline);
  // The answer from the kept state, when the request asks for one and the
  // kept state is young enough; a 400 for a malformed max_age.
  std::optional<HttpReply> from_kept(const HttpRequest& request, bool status, bool state) const;
  HttpReply press(std::string_view command, const HttpRequest& request,
                  std::chrono::steady_clock::time_point deadline);
  HttpReply history(const HttpRequest& request);
  HttpReply sessions(const HttpRequest& request);
  HttpReply open_events(const HttpRequest& request);
  HttpReply diagnostics() const;
  HttpReply page_picture(std::chrono::steady_clock::time_point deadline);
  HttpReply login(const HttpRequest& request, Door door);
  HttpReply logout(const HttpRequest& request, Door door);
  // The refusal of a request on a path that needs the token, when it has
  // neither the token (Bearer) nor, by a known name, a live session.
  std::optional<HttpReply> authorize(const HttpRequest& request, bool host_known);
  // Weighs a token the client group sent, within its budget (LoginThrottle):
  // nothing when it is right, else 401, or 429 with Retry-After while the
  // budget is spent.
  std::optional<HttpReply> weigh_token(const std::string& group, std::string_view given);
  bool token_matches(std::string_view given) const;
  bool known_host(std::string_view host) const;
  // Whether the Origin sent (if any) is the service's own as `door` sees it.
  static bool own_origin(const HttpRequest& request, Door door);

  JobQueue& queue_;
  const KeptState& kept_;
  Metrics& metrics_;
  const Settings settings_;
  std::string token_digest_;  // SHA-256 of the token; empty without a token
  Sessions sessions_;
  LoginThrottle throttle_;
};

// The reply of a failed job: 504 for the time bound, 503 for the shutdown,
// 502 for anything else; the error text as the body.
HttpReply error_reply(const core::Error& error);

// The host part of a Host header ("[::1]:8468" -> "::1", "Box.lan" ->
// "box.lan"), lower-cased; empty when it is malformed.
std::string host_of(std::string_view host_header);

}  // namespace ladewartd
