#include "ladewartd/api/api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "ladewartd/api/token.h"
#include "ladewartd/http/listen_address.h"
#include "ladewartd/page/page.h"
#include "ladewartd/state/wallbox_state.h"
#include "wallbox/commands.h"
#include "wallbox/read_retry.h"
#include "wallbox/texts.h"

namespace ladewartd {
namespace {

enum class Endpoint {
  kStatus, kModus, kState, kPress, kHealthz, kMetrics, kPage, kHistory, kSessions, kEvents,
  kLogin, kLogout, kDiagnostics, kPagePicture
};

// Who may ask: a public route is answered without the token or a session.
// The page's files hold no data (its script asks for everything with the
// token or the session), and a browser must load them to show the login;
// the login and logout are how it gets and ends a session.
enum class Access { kCredential, kPublic };
// What answering takes: a job in the browser (queued, under the request's
// time bound), a stream that stays open, or only what the service holds.
// HEAD is answered only for the last: a HEAD that loaded the box's page
// would cost a full job for no answer, and a stream's answer never ends.
enum class Work { kHeld, kBrowser, kStream };
// A read of the box's words, which ?max_age may answer from the kept state.
enum class Read { kNo, kWords };

struct RouteInfo {
  std::string_view path;
  std::string_view method;
  Endpoint endpoint;
  Access access;
  Work work;
  Read read;
};

const std::array<RouteInfo, 21> kRoutes = {{
    {"/status", "GET", Endpoint::kStatus, Access::kCredential, Work::kBrowser, Read::kWords},
    {"/modus", "GET", Endpoint::kModus, Access::kCredential, Work::kBrowser, Read::kWords},
    {"/state", "GET", Endpoint::kState, Access::kCredential, Work::kBrowser, Read::kWords},
    {"/start", "POST", Endpoint::kPress, Access::kCredential, Work::kBrowser, Read::kNo},
    {"/stop", "POST", Endpoint::kPress, Access::kCredential, Work::kBrowser, Read::kNo},
    {"/eco", "POST", Endpoint::kPress, Access::kCredential, Work::kBrowser, Read::kNo},
    {"/full", "POST", Endpoint::kPress, Access::kCredential, Work::kBrowser, Read::kNo},
    {"/solar", "POST", Endpoint::kPress, Access::kCredential, Work::kBrowser, Read::kNo},
    {"/healthz", "GET", Endpoint::kHealthz, Access::kPublic, Work::kHeld, Read::kNo},
    {"/metrics", "GET", Endpoint::kMetrics, Access::kCredential, Work::kHeld, Read::kNo},
    {"/", "GET", Endpoint::kPage, Access::kPublic, Work::kHeld, Read::kNo},
    {"/words.js", "GET", Endpoint::kPage, Access::kPublic, Work::kHeld, Read::kNo},
    {"/page.js", "GET", Endpoint::kPage, Access::kPublic, Work::kHeld, Read::kNo},
    {"/page.css", "GET", Endpoint::kPage, Access::kPublic, Work::kHeld, Read::kNo},
    {"/history", "GET", Endpoint::kHistory, Access::kCredential, Work::kHeld, Read::kNo},
    {"/sessions", "GET", Endpoint::kSessions, Access::kCredential, Work::kHeld, Read::kNo},
    {"/events", "GET", Endpoint::kEvents, Access::kCredential, Work::kStream, Read::kNo},
    {"/login", "POST", Endpoint::kLogin, Access::kPublic, Work::kHeld, Read::kNo},
    {"/logout", "POST", Endpoint::kLogout, Access::kPublic, Work::kHeld, Read::kNo},
    {"/diagnostics", "GET", Endpoint::kDiagnostics, Access::kCredential, Work::kHeld, Read::kNo},
    {"/diagnostics/page.png", "GET", Endpoint::kPagePicture, Access::kCredential, Work::kBrowser,
     Read::kNo},
}};

constexpr std::string_view kSessionCookie = "ladewart_session";

const RouteInfo* find_route(std::string_view path) {
  for (const RouteInfo& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// /state is read by JSON clients (a template on value_json, a JSON node):
// its failures keep their codes but come as JSON too, the words null.
HttpReply as_state_reply(HttpReply reply) {
  if (reply.status == 200) return reply;
  nlohmann::json body = {{"error", reply.body}, {"status", nullptr}, {"modus", nullptr}};
  reply.body = body.dump();
  reply.content_type = "application/json";
  return reply;
}

// The charging log's routes answer JSON, their errors included.
HttpReply json_reply(int status, std::string body) {
  HttpReply reply = text_reply(status, "");
  reply.body = std::move(body);
  reply.content_type = "application/json";
  return reply;
}

HttpReply json_error(int status, std::string_view error) {
  return json_reply(status, nlohmann::json{{"error", error}}.dump());
}

// The bytes of base64 text as the browser sends a picture; nothing for text
// that is not base64.
std::optional<std::string> from_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as zero bytes.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

// "ladewart-diagnostics-2026-12-18T1015.json": the time of the document,
// UTC, to the minute.
std::string diagnostics_file_name(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char name[64];
  std::strftime(name, sizeof name, "ladewart-diagnostics-%Y-%m-%dT%H%M.json", &utc);
  return name;
}

}  // namespace

HttpReply error_reply(const core::Error& error) {
  int status = 502;
  if (error.kind() == core::ErrorKind::kDeadlineExceeded) {
    status = 504;
  } else if (error.kind() == core::ErrorKind::kCanceled) {
    status = 503;
  }
  return text_reply(status, error.text());
}

Api::Api(JobQueue& queue, const KeptState& kept, Metrics& metrics, Settings settings)
    : queue_(queue),
      kept_(kept),
      metrics_(metrics),
      settings_(std::move(settings)),
      sessions_(settings_.sessions),
      throttle_(settings_.login_throttle) {
  if (!settings_.token.empty()) token_digest_ = sha256(settings_.token);
}

std::string_view Api::path_label(std::string_view path) {
  const RouteInfo* route = find_route(path);
  return route == nullptr ? "other" : route->path;
}

std::string host_of(std::string_view host_header) {
  std::string_view host = host_header;
  std::string_view rest;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    rest = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() > 6 ||
        rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return "";
    }
  }
  return lower(host);
}

bool Api::known_host(std::string_view host_header) const {
  const std::string host = host_of(host_header);
  if (host.empty()) return false;
  if (is_loopback(host)) return true;
  if (!settings_.listen_host.empty() && host == lower(settings_.listen_host)) return true;
  return std::any_of(settings_.allow_hosts.begin(), settings_.allow_hosts.end(),
                     [&host](const std::string& allowed) { return lower(allowed) == host; });
}

bool Api::token_matches(std::string_view given) const {
  const std::string digest = sha256(given);
  return digest.size() == token_digest_.size() && !token_digest_.empty() &&
         CRYPTO_memcmp(digest.data(), token_digest_.data(), digest.size()) == 0;
}

namespace {

std::string_view bearer_token(std::string_view authorization) {
  // The scheme's name is case-insensitive; any other scheme (Basic, which a
  // proxy in front may add for its own users) is no credential of ours.
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size() ||
      lower(authorization.substr(0, kScheme.size())) != kScheme) {
    return {};
  }
  return authorization.substr(kScheme.size());
}

// Whether a Host header names no port ("box.lan", "[::1]").
bool without_port(std::string_view host_header) {
  const std::size_t close = host_header.starts_with('[') ? host_header.find(']') : 0;
  return close != std::string_view::npos &&
         host_header.find(':', close) == std::string_view::npos;
}

}  // namespace

std::optional<HttpReply> Api::authorize(const HttpRequest& request, bool host_known) {
  if (settings_.token.empty()) return std::nullopt;
  const std::string_view session = cookie_value(request.cookie, kSessionCookie);
  // The page's browser holds a session instead of the token; SameSite=Strict
  // keeps it from being sent along by another site's page, and the Origin
  // check refuses such a page's requests anyway. A session is served
  // whatever the group's budget: it was given to someone who knew the
  // token. Only by a known name, though: a page that a rebound name brought
  // here is another origin to the browser, but a cookie is no proof of that.
  if (host_known && sessions_.valid(session)) return std::nullopt;

  const std::string& group = request.client_group.empty() ? request.client : request.client_group;
  auto unauthorized = [] {
    HttpReply reply = text_reply(401, "unauthorized");
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
  };
  const std::string_view token = bearer_token(request.authorization);
  if (token.empty() && host_known && !session.empty()) {
    // An unknown or expired session (the service restarted, or it was
    // ended): the browser is told to drop it, so that a tab left open stops
    // sending it. Nobody guesses a session id (32 random bytes), so this
    // costs no budget; it is counted once per group.
    if (!throttle_.wrong_before(group, sha256("session " + std::string(session)))) {
      metrics_.count_login_failure();
    }
    HttpReply reply = unauthorized();
    reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                                 "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return reply;
  }
  // A request that sends nothing of ours (a first visit of the page, a
  // client not yet set up, a proxy's Basic credentials) is told at once.
  if (token.empty()) return unauthorized();
  if (std::optional<HttpReply> refused = weigh_token(group, token)) {
    if (refused->status == 401) return unauthorized();
    return refused;
  }
  return std::nullopt;
}

std::optional<HttpReply> Api::weigh_token(const std::string& group, std::string_view given) {
  // The digest is all that is kept of a wrong token, and what it is known
  // by when it comes again.
  const std::string digest = sha256("token " + std::string(given));
  const LoginThrottle::Answer answer = throttle_.ask(group, digest);
  if (answer.ask == LoginThrottle::Ask::kKnownWrong) return text_reply(401, "unauthorized");
  if (answer.ask == LoginThrottle::Ask::kOverBudget) {
    HttpReply reply = text_reply(429, "too many wrong credentials");
    reply.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(
                                                  1, answer.retry_after.count())));
    return reply;
  }
  if (token_matches(given)) {
    throttle_.right(group);
    return std::nullopt;
  }
  throttle_.wrong(group, digest);
  metrics_.count_login_failure();
  return text_reply(401, "unauthorized");
}

bool Api::own_origin(const HttpRequest& request, Door door) {
  if (!request.origin) return true;
  const std::string origin = lower(*request.origin);
  const std::string host = lower(request.host);
  if (origin == "http://" + host) return true;
  if (door == Door::kApi) return false;
  // Behind Home Assistant the page is HA's: the browser names HA's origin,
  // which the proxy tells as the forwarded protocol and host (HA on https
  // too, or behind a proxy of its own that changed the Host), or which is
  // the Host the browser sent, on either scheme.
  if (origin == "https://" + host) return true;
  if (!request.forwarded_proto.empty() && !request.forwarded_host.empty() &&
      origin == lower(request.forwarded_proto) + "://" + lower(request.forwarded_host)) {
    return true;
  }
  // A TLS proxy in front of HA on a port of its own (https://ha.lan:8443)
  // may pass the Host on without the port, and say nothing more. The name
  // is still the browser's, and it is the name that tells one site from
  // another: a foreign page has a name of its own. So when the Host names
  // no port, an origin of the same name on any port is HA's. A Host with a
  // port was passed on whole, and then the origin must match it whole.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) continue;
    const std::string_view authority = std::string_view(origin).substr(scheme.size());
    const std::string name = host_of(authority);
    return without_port(host) && !without_port(authority) && !authority.ends_with(':') &&
           !name.empty() && name == host_of(host);
  }
  return false;
}

std::optional<HttpReply> Api::admit(const HttpRequest& request, Door door) {

  const RouteInfo* route = find_route(request.path);
  const Framing framing = door == Door::kIngress ? Framing::kSameOrigin : Framing::kNone;
  auto refuse = [route, framing](HttpReply reply) -> std::optional<HttpReply> {
    if (route != nullptr && route->endpoint == Endpoint::kState) return as_state_reply(std::move(reply));
    if (route != nullptr && route->endpoint == Endpoint::kPage) add_page_headers(reply, framing);
    return reply;
  };
  const bool public_path = route != nullptr && route->access == Access::kPublic;
  // Behind the ingress proxy the Host is whatever name the browser reached
  // Home Assistant by; the proxy, the only client there, is no rebound page.
  // At the API listener, a name that is not ours may be a foreign page's
  // that it made resolve to this machine (DNS rebinding): such a page has
  // no token, though, so where the token is needed a request that brings
  // it is served by whatever name it used (a LAN address, another
  // container's name), and one without it gets the 401 it would get by our
  // name. Without a token set, on the paths that need none, at the login
  // and for a session cookie the name is what keeps a rebound page out:
  // there it must be ours.
  const bool host_known = door == Door::kIngress || known_host(request.host);
  const bool token_guarded = !settings_.token.empty() && !public_path;
  if (!host_known && !token_guarded) return refuse(text_reply(421, "misdirected request"));
  // A browser sends Origin with every cross-site POST, also the "simple"
  // ones (text/plain) that it sends without asking first; the service's own
  // origin is the address it was reached by.
  if (!own_origin(request, door)) return refuse(text_reply(403, "forbidden"));
  // Home Assistant has authenticated the user before its proxy passes a
  // request on.
  if (door == Door::kApi && !public_path) {
    if (std::optional<HttpReply> refused = authorize(request, host_known)) {
      return refuse(std::move(*refused));
    }
  }
  if (route == nullptr) return text_reply(404, "not found");
  // HEAD is answered from the same GET routes, but only where answering
  // takes nothing but what the service holds.
  const bool head_ok = route->method == "GET" && route->work == Work::kHeld;
  const bool method_ok = request.method == route->method || (request.method == "HEAD" && head_ok);
  if (!method_ok) {
    HttpReply reply = text_reply(405, "method not allowed");
    reply.headers.emplace_back("Allow", head_ok ? "GET, HEAD" : std::string(route->method));
    return refuse(std::move(reply));
  }
  return std::nullopt;
}

HttpReply Api::handle(const HttpRequest& request, Door door) {
  if (std::optional<HttpReply> refused = admit(request, door)) return *refused;
  const RouteInfo* route = find_route(request.path);

  // One bound for the whole request, retries of a read included, counted
  // from when its headers were in: time spent waiting for a handler or for
  // the jobs before it counts too, so a caller that gave up is not served
  // long after.
  const auto deadline = request.received + settings_.job_timeout;
  if (route->read == Read::kWords) {
    const bool state = route->endpoint == Endpoint::kState;
    if (std::optional<HttpReply> kept = from_kept(request, route->endpoint == Endpoint::kStatus, state)) {
      return state ? as_state_reply(std::move(*kept)) : *kept;
    }
  }
  switch (route->endpoint) {
    case Endpoint::kStatus:
      return read_word(true, deadline);
    case Endpoint::kModus:
      return read_word(false, deadline);
    case Endpoint::kState:
      return as_state_reply(read_state(deadline));
    case Endpoint::kPress:
      return press(std::string_view(request.path).substr(1), request, deadline);
    case Endpoint::kHealthz:
      return text_reply(200, "ok");
    case Endpoint::kEvents:
      return open_events(request);
    case Endpoint::kLogin:
      return login(request, door);
    case Endpoint::kLogout:
      return logout(request, door);
    case Endpoint::kMetrics: {
      HttpReply reply = text_reply(
          200, metrics_.render(settings_.gauges ? settings_.gauges() : Metrics::Gauges{}));
      reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
      return reply;
    }
    case Endpoint::kPage:
      if (std::optional<HttpReply> file = page_file(
              request.path, door == Door::kIngress ? Framing::kSameOrigin : Framing::kNone)) {
        return *file;
      }
      break;
    case Endpoint::kHistory:
      return history(request);
    case Endpoint::kSessions:
      return sessions(request);
    case Endpoint::kDiagnostics:
      return diagnostics();
    case Endpoint::kPagePicture:
      return page_picture(deadline);
  }
  return text_reply(500, "internal error");
}

std::optional<HttpReply> Api::from_kept(const HttpRequest& request, bool status,
                                        bool state) const {
  std::optional<std::string_view> text = query_value(request, "max_age");
  if (!text) return std::nullopt;
  // Whole seconds, as HTTP's own Age and max-age are; more than ten digits
  // is no age anyone means (and would overflow).
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (text->empty() || text->size() > 10 || ec != std::errc() ||
      end != text->data() + text->size()) {
    return text_reply(400, "max_age must be a whole number of seconds");
  }
  // An age beyond a day asks for nothing a day would not give, and in
  // nanoseconds ten digits of seconds would overflow the comparison.
  constexpr std::uint64_t kMaxAgeSeconds = 24 * 60 * 60;
  seconds = std::min(seconds, kMaxAgeSeconds);
  std::optional<KeptState::Fresh> kept = kept_.fresh(std::chrono::seconds(seconds));
  if (!kept) return std::nullopt;
  HttpReply reply;
  if (state) {
    reply = text_reply(200, state_json(kept->state));
    reply.content_type = "application/json";
  } else {
    reply = text_reply(200, status ? kept->state.status : kept->state.modus);
  }
  reply.headers.emplace_back("Age", std::to_string(kept->age.count()));
  return reply;
}

HttpReply Api::read_word(bool status, std::chrono::steady_clock::time_point deadline) {
  // As the command-line tool does (wallbox/read_retry.h): a page that shows
  // no known word yet is read again from a fresh load.
  auto word_of = [status](const PageRead& read) {
    return status ? wallbox::classify_status(read.text) : wallbox::classify_mode(read.text);
  };
  core::Result<PageRead> read =
      wallbox::read_with_retries([&] { return queue_.read(deadline); },
                                 [&](const PageRead& page) { return word_of(page).has_value(); });
  if (!read) return error_reply(read.error());
  if (std::optional<std::string_view> word = word_of(*read)) return text_reply(200, *word);
  return text_reply(503, status ? wallbox::kStatusError : wallbox::kModeError);
}

HttpReply Api::read_state(std::chrono::steady_clock::time_point deadline) {
  core::Result<PageRead> read = wallbox::read_with_retries(
      [&] { return queue_.read(deadline); },
      [](const PageRead& page) {
        return wallbox::classify_status(page.text) && wallbox::classify_mode(page.text);
      });
  if (!read) return error_reply(read.error());
  std::optional<std::string_view> status = wallbox::classify_status(read->text);
  std::optional<std::string_view> mode = wallbox::classify_mode(read->text);
  if (!status || !mode) {
    return text_reply(503, status ? wallbox::kModeError : wallbox::kStatusError);
  }
  // The read has been kept before it came back here, so what the kept state
  // says about charging already counts this read's word.
  HttpReply reply =
      text_reply(200, state_json(WallboxState{std::string(*status), std::string(*mode),
                                              read->read_at, kept_.charging_allowed()}));
  reply.content_type = "application/json";
  return reply;
}

HttpReply Api::press(std::string_view command, const HttpRequest& request,
                     std::chrono::steady_clock::time_point deadline) {
  std::optional<wallbox::Command> found = wallbox::find_command(command);
  if (!found || found->kind != wallbox::CommandKind::kButton) return text_reply(404, "not found");
  // The page's script says so on every request; the charging log and the
  // live events name where a press came from.
  const Route route = request.client_kind == "page" ? Route::kPage : Route::kHttp;
  core::Status pressed =
      queue_.press(std::string(found->xpath), deadline, request.client_present, route);
  if (!pressed) return error_reply(pressed.error());
  return text_reply(200, wallbox::kCommandSent);
}

HttpReply Api::history(const HttpRequest& request) {
  core::Result<HistoryRange> range = parse_history_range(
      query_value(request, "since"), query_value(request, "until"),
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (!range) return json_error(400, range.error().text());
  if (settings_.charging_log == nullptr) return json_error(503, "no charging log");
  core::Result<std::string> body = settings_.charging_log->history(*range);
  if (!body) return json_error(503, body.error().text());
  return json_reply(200, std::move(*body));
}

HttpReply Api::sessions(const HttpRequest& request) {
  core::Result<int> limit = parse_sessions_limit(query_value(request, "limit"));
  if (!limit) return json_error(400, limit.error().text());
  if (settings_.charging_log == nullptr) return json_error(503, "no charging log");
  core::Result<std::string> body = settings_.charging_log->sessions(*limit);
  if (!body) return json_error(503, body.error().text());
  return json_reply(200, std::move(*body));
}

HttpReply Api::open_events(const HttpRequest& request) {
  if (!settings_.open_events) return text_reply(404, "not found");
  core::Result<std::shared_ptr<BodyStream>> stream = settings_.open_events(request.client_present);
  if (!stream) {
    // EventSource gives up on a 503; a client of its own tries again later.
    HttpReply reply = text_reply(503, stream.error().text());
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
  }
  HttpReply reply;
  reply.content_type = "text/event-stream; charset=utf-8";
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.stream = std::move(*stream);
  return reply;
}

HttpReply Api::diagnostics() const {
  if (!settings_.diagnostics) return text_reply(404, "not found");
  HttpReply reply = json_reply(200, settings_.diagnostics());
  reply.headers.emplace_back(
      "Content-Disposition",
      "attachment; filename=\"" + diagnostics_file_name(std::chrono::system_clock::now()) + "\"");
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

HttpReply Api::page_picture(std::chrono::steady_clock::time_point deadline) {
  core::Result<PageRead> picture = queue_.picture(deadline);
  if (!picture) return error_reply(picture.error());
  std::optional<std::string> png = from_base64(picture->text);
  if (!png) return text_reply(502, "the browser sent a picture that is not base64");
  HttpReply reply = text_reply(200, "");
  reply.body = std::move(*png);
  reply.content_type = "image/png";
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

HttpReply Api::login(const HttpRequest& request, Door door) {
  // Without a token there is nothing to log in to: the page's login step
  // passes, and no cookie is made. Nor behind Home Assistant, which has
  // logged the user in.
  if (settings_.token.empty() || door == Door::kIngress) return text_reply(204, "");
  std::optional<std::string> given = form_value(request.body, "token");
  if (!given || given->empty()) return text_reply(401, "unauthorized");
  const std::string& group = request.client_group.empty() ? request.client : request.client_group;
  if (std::optional<HttpReply> refused = weigh_token(group, *given)) return *refused;
  core::Result<std::string> session = sessions_.create();
  if (!session) return text_reply(500, session.error().text());
  HttpReply reply = text_reply(204, "");
  reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + *session +
                                               "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                               std::to_string(settings_.sessions.lifetime.count()));
  return reply;
}

HttpReply Api::logout(const HttpRequest& request, Door door) {
  if (door == Door::kIngress) return text_reply(204, "");
  std::string_view id = cookie_value(request.cookie, kSessionCookie);
  if (!id.empty()) sessions_.end(id);
  HttpReply reply = text_reply(204, "");
  reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                               "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return reply;
}

}  // namespace ladewartd
