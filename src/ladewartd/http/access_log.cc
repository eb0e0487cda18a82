#include "ladewartd/http/access_log.h"

#include <string_view>

namespace ladewartd {
namespace {

std::string printable(std::string_view text) {
  constexpr std::size_t kMaxShown = 200;
  std::string out(text.substr(0, kMaxShown));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > kMaxShown) out += "...";
  return out;
}

}  // namespace

std::string access_line(const HttpRequest& request, int status, std::chrono::nanoseconds took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return request.client + " " + printable(request.method) + " " + printable(request.path) + " " +
         std::to_string(status) + " " + std::to_string(ms) + "ms";
}

}  // namespace ladewartd
