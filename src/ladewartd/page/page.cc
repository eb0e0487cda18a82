#include "ladewartd/page/page.h"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "ladewartd/page/page_files.h"
#include "wallbox/texts.h"
#include "wallbox/words.h"

namespace ladewartd {
namespace {

struct PageFile {
  std::string_view path;
  std::string_view content_type;
  const std::string_view* body;  // a pointer, as the file is set at start-up
};

// The words the page draws and names and the service's fixed answers, made
// from the program's one list of each into a script that the page loads before its own, so the page holds
// no copy that could go stale.
std::string words_script() {
  auto list = [](const auto& words) {
    nlohmann::json array = nlohmann::json::array();
    for (std::string_view word : words) array.push_back(std::string(word));
    return array.dump();
  };
  std::string script =
      "// The words a read of the box gives, as the service names them.\n'use strict';\n";
  script += "const STATUS_WORDS = " + list(wallbox::kStatusWords) + ";\n";
  script += "const UNKNOWN_STATUS = " + nlohmann::json(std::string(wallbox::kUnknown)).dump() + ";\n";
  script += "const MODE_WORDS = " + list(wallbox::kModeWords) + ";\n";
  // The service's own fixed answers, which the page shows in its language.
  const nlohmann::json texts = {
      {"commandSent", std::string(wallbox::kCommandSent)},
      {"noStatus", std::string(wallbox::kStatusError)},
      {"noMode", std::string(wallbox::kModeError)},
  };
  script += "const SERVICE_TEXTS = " + texts.dump() + ";\n";
  return script;
}

const std::string kWordsScript = words_script();
const std::string_view kWordsJs = kWordsScript;

const std::array<PageFile, 4> kFiles = {{
    {"/", "text/html; charset=utf-8", &page_files::kIndexHtml},
    {"/words.js", "text/javascript; charset=utf-8", &kWordsJs},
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
  // page at once, and the files are small and come from memory.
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
