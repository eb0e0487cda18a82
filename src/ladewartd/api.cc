/*
 * Turns an HTTP request into a reply, by way of one table of routes. handle() checks the
 * credential, the path and the method in that order, then sets a deadline and passes control to a
 * reader, to press() or to a direct answer. Reads and presses wait for the JobQueue; the wallbox
 * functions turn page text into words and command names into buttons, and error_reply() maps a
 * failed job to a status code. The settings and the token's digest are set in the constructor and
 * only read afterwards.
 */
#include "ladewartd/api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "wallbox/commands.h"
#include "wallbox/texts.h"

namespace ladewartd {
namespace {

enum class Route { kStatus, kModus, kState, kPress, kHealthz, kMetrics };

struct RouteInfo {
  std::string_view path;
  std::string_view method;
  Route route;
};

// Paths are matched whole, so "/status/" finds nothing. The path of a kPress entry without its
// slash must be a button's command name, because handle() passes it to press() as such.
const std::array<RouteInfo, 10> kRoutes = {{
    {"/status", "GET", Route::kStatus},
    {"/modus", "GET", Route::kModus},
    {"/state", "GET", Route::kState},
    {"/start", "POST", Route::kPress},
    {"/stop", "POST", Route::kPress},
    {"/eco", "POST", Route::kPress},
    {"/full", "POST", Route::kPress},
    {"/solar", "POST", Route::kPress},
    {"/healthz", "GET", Route::kHealthz},
    {"/metrics", "GET", Route::kMetrics},
}};

const RouteInfo* find_route(std::string_view path) {
  for (const RouteInfo& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

HttpReply text_reply(int status, std::string_view body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::string(body);
  return reply;
}

// Digests have one length whatever the token's, so comparing them in
// constant time tells an attacker nothing about the token, its length
// included.
std::string sha256(std::string_view text) {
  // The buffer has room for the largest digest; size then says how much was filled, 32 bytes here.
  // The result is raw bytes, not hex, and a failed digest comes back empty, which authorized()
  // refuses.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

std::string utc_stamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  // gmtime_r fills the caller's struct, so requests on several threads don't share a result
  // buffer.
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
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

Api::Api(JobQueue& queue, Metrics& metrics, Settings settings)
    : queue_(queue), metrics_(metrics), settings_(std::move(settings)) {
  // The token is read from settings_, since the parameter has already been moved from.
  if (!settings_.token.empty()) token_digest_ = sha256(settings_.token);
}

std::string_view Api::path_label(std::string_view path) {
  const RouteInfo* route = find_route(path);
  // Folding unknown paths into "other" keeps the labels to eleven values, whatever clients ask
  // for.
  return route == nullptr ? "other" : route->path;
}

bool Api::authorized(std::string_view authorization) const {
  if (settings_.token.empty()) return true;
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  std::string given = sha256(authorization.substr(kScheme.size()));
  // The sizes must agree before the comparison, which reads given.size() bytes from both. Without
  // the empty check, two failed digests would count as equal.
  return given.size() == token_digest_.size() && !token_digest_.empty() &&
         CRYPTO_memcmp(given.data(), token_digest_.data(), given.size()) == 0;
}

HttpReply Api::handle(const HttpRequest& request) {
  const RouteInfo* route = find_route(request.path);
  const bool public_path = route != nullptr && route->route == Route::kHealthz;
  // This comes before the 404, so without the token an unknown path answers 401 just like a known
  // one.
  if (!public_path && !authorized(request.authorization)) {
    HttpReply reply = text_reply(401, "unauthorized");
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
  }
  if (route == nullptr) return text_reply(404, "not found");
  // HEAD is answered like GET by the server, without the body.
  const bool method_ok =
      request.method == route->method || (route->method == "GET" && request.method == "HEAD");
  if (!method_ok) {
    HttpReply reply = text_reply(405, "method not allowed");
    reply.headers.emplace_back("Allow", std::string(route->method));
    return reply;
  }

  // One bound for the whole request, retries of a read included.
  const auto deadline = std::chrono::steady_clock::now() + settings_.job_timeout;
  switch (route->route) {
    case Route::kStatus:
      return read_word(true, deadline);
    case Route::kModus:
      return read_word(false, deadline);
    case Route::kState:
      return read_state(deadline);
    case Route::kPress:
      // Drops the slash: "/eco" becomes "eco".
      return press(request.path.substr(1), deadline);
    case Route::kHealthz:
      return text_reply(200, "ok");
    case Route::kMetrics: {
      // Calling an empty std::function throws, so without a gauge function default gauges are
      // rendered.
      HttpReply reply = text_reply(
          200, metrics_.render(settings_.gauges ? settings_.gauges() : Metrics::Gauges{}));
      reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
      return reply;
    }
  }
  return text_reply(500, "internal error");
}

HttpReply Api::read_word(bool status, std::chrono::steady_clock::time_point deadline) {
  // As the command-line tool does: a page that shows no known word yet is
  // read again from a fresh load, up to kMaxRetries more times.
  for (int attempt = 0; attempt <= wallbox::kMaxRetries; ++attempt) {
    core::Result<PageRead> read = queue_.read(deadline);
    // Only a page without a known word is read again; a failed job ends the request at once. The
    // deadline is the same for each attempt, so retries don't extend it.
    if (!read) return error_reply(read.error());
    std::optional<std::string_view> word =
        status ? wallbox::classify_status(read->text) : wallbox::classify_mode(read->text);
    if (word) return text_reply(200, *word);
  }
  return text_reply(503, status ? wallbox::kStatusError : wallbox::kModeError);
}

HttpReply Api::read_state(std::chrono::steady_clock::time_point deadline) {
  for (int attempt = 0; attempt <= wallbox::kMaxRetries; ++attempt) {
    core::Result<PageRead> read = queue_.read(deadline);
    if (!read) return error_reply(read.error());
    std::optional<std::string_view> status = wallbox::classify_status(read->text);
    std::optional<std::string_view> mode = wallbox::classify_mode(read->text);
    // Both words must come from the same read. A status from one attempt is not joined with a mode
    // from the next, so read_at holds for both.
    if (status && mode) {
      nlohmann::json body = {
          {"status", *status}, {"modus", *mode}, {"read_at", utc_stamp(read->read_at)}};
      HttpReply reply = text_reply(200, body.dump());
      reply.content_type = "application/json";
      return reply;
    }
    if (attempt == wallbox::kMaxRetries) {
      // Names the word that is missing; when both are, the status error is given.
      return text_reply(503, status ? wallbox::kModeError : wallbox::kStatusError);
    }
  }
  return text_reply(503, wallbox::kStatusError);
}

HttpReply Api::press(std::string_view command, std::chrono::steady_clock::time_point deadline) {
  std::optional<wallbox::Command> found = wallbox::find_command(command);
  if (!found || found->kind != wallbox::CommandKind::kButton) return text_reply(404, "not found");
  // Unlike a read, a press is queued once and its failure is reported, not retried.
  core::Status pressed = queue_.press(std::string(found->xpath), deadline);
  if (!pressed) return error_reply(pressed.error());
  return text_reply(200, wallbox::kCommandSent);
}

}  // namespace ladewartd
