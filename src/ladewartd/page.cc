#include "ladewartd/page.h"

#include <array>
#include <string>

#include "ladewartd/page_files.h"

namespace ladewartd {
namespace {

struct PageFile {
  std::string_view path;
  std::string_view content_type;
  const std::string_view* body;  // the embedded file; a pointer, as it is set at start-up
};

const std::array<PageFile, 3> kFiles = {{
    {"/", "text/html; charset=utf-8", &page_files::kIndexHtml},
    {"/page.js", "text/javascript; charset=utf-8", &page_files::kPageJs},
    {"/page.css", "text/css; charset=utf-8", &page_files::kPageCss},
}};

const PageFile* find_file(std::string_view path) {
  for (const PageFile& file : kFiles) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace

bool is_page_path(std::string_view path) { return find_file(path) != nullptr; }

std::optional<HttpReply> page_file(std::string_view path, Framing framing) {
  const PageFile* file = find_file(path);
  if (file == nullptr) return std::nullopt;
  HttpReply reply;
  reply.content_type = std::string(file->content_type);
  reply.body = std::string(*file->body);
  // Asked again on every load: a new version of the service serves its new
  // page at once, and the three files are small and come from memory.
  reply.headers.emplace_back("Cache-Control", "no-cache");
  add_page_headers(reply, framing);
  return reply;
}

void add_page_headers(HttpReply& reply, Framing framing) {
  const bool framed = framing == Framing::kSameOrigin;
  reply.headers.emplace_back("Content-Security-Policy",
                             std::string(framed ? kFramedPagePolicy : kPagePolicy));
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Browsers that know frame-ancestors go by it; the older header says the
  // same for those that do not.
  reply.headers.emplace_back("X-Frame-Options", framed ? "SAMEORIGIN" : "DENY");
}

}  // namespace ladewartd
