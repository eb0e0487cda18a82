#include "ladewartd/http/access_log.h"

#include <algorithm>
#include <string_view>

#include "core/format.h"

namespace ladewartd {
namespace {

// A field from the client, escaped (core::escape_unprintable: C0 and C1
// controls, bidirectional overrides, bytes that are not UTF-8) and cut.
std::string printable(std::string_view text) {
  constexpr std::size_t kMaxShown = 200;
  std::size_t end = std::min(text.size(), kMaxShown);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;  // not inside a UTF-8 sequence
  }
  std::string out = core::escape_unprintable(text.substr(0, end));
  if (text.size() > end) out += "...";
  return out;
}

}  // namespace

std::string access_line(const HttpRequest& request, int status, std::chrono::nanoseconds took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return request.client + " " + printable(request.method) + " " + printable(request.path) + " " +
         std::to_string(status) + " " + std::to_string(ms) + "ms";
}

}  // namespace ladewartd
