#pragma once

#include <optional>
#include <string_view>

#include "ladewartd/http/http_message.h"

namespace ladewartd {

// The service's own page, served from the program itself:
//
//   GET /          the page (text/html)
//   GET /words.js  the status and mode words, made from wallbox/words.h
//   GET /page.js   its script
//   GET /page.css  its style sheet
//
// The page holds no data: its script asks the API for everything it shows,
// with the same Host, Origin and token checks as any client, so fetching the
// files needs no token.

// Which frames may show the page: none (the API listener), or those of its
// own origin (behind Home Assistant's ingress, whose frame shows it).
enum class Framing { kNone, kSameOrigin };

// Whether `path` is one of the page's paths.
bool is_page_path(std::string_view path);

// The file at one of the page's paths, 200 with its content type and a
// cache header, plus the page headers; nothing for any other path.
std::optional<HttpReply> page_file(std::string_view path, Framing framing = Framing::kNone);

// Adds the headers every reply of the page's paths carries, refusals
// included: the content security policy that lets the page load nothing but
// its own scripts and style sheet and talk to nothing but the service, and
// the refusals of sniffing, referrers and framing.
// With Framing::kSameOrigin: frame-ancestors 'self' and X-Frame-Options
// SAMEORIGIN instead of 'none' and DENY.
void add_page_headers(HttpReply& reply, Framing framing = Framing::kNone);

// The content security policy of the page, as sent, without framing and
// with frames of its own origin.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kFramedPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

}  // namespace ladewartd
