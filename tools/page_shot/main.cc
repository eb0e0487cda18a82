// page-shot: a picture of ladewartd's page for the docs, taken through the
// program's own browser layer. (Chromium's --screenshot waits for the
// network to go quiet, which it never does while the page follows the live
// events.)
//
//   page-shot URL OUT.png [WIDTH HEIGHT]
//
// Loads the page at a phone's size (390x844 by default), waits until its
// script has drawn the last sessions (the last thing it asks for), and
// writes the PNG. Exit status 0, or 1 with the error on standard error.

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "browser/actions/load_page.h"
#include "browser/actions/pause.h"
#include "browser/actions/read_text.h"
#include "browser/actions/screenshot.h"
#include "browser/actions/viewport.h"
#include "browser/session/session.h"
#include "core/scope.h"
#include "wallbox/environment.h"

namespace {

// The text the page's list of sessions shows until its request is answered.
constexpr std::string_view kLoading = "wird geladen …";
constexpr auto kBound = std::chrono::seconds(60);

std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding's bytes as data.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) out.pop_back();
  return out;
}

int number(const char* text, int fallback) {
  int value = 0;
  std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  return ec == std::errc() && end == view.data() + view.size() && value > 0 ? value : fallback;
}

// Runs the page-shot steps in `scope`; the picture as base64.
core::Result<std::string> take(const core::Scope& scope, const std::string& url, int width,
                               int height) {
  namespace actions = browser::actions;
  core::Status loaded = browser::session::run_task_list(
      scope, {actions::set_viewport(width, height), actions::load_page(url)});
  if (!loaded) return core::fail(loaded.error());
  // Asked again until the script has the answer; each read is one round
  // trip to the browser.
  for (;;) {
    std::string sessions;
    core::Status read =
        browser::session::run_task_list(scope, {actions::read_text("#sessions", &sessions)});
    if (!read) return core::fail(read.error());
    if (sessions != kLoading) break;
    core::Status waited = actions::pause(scope, std::chrono::milliseconds(50));
    if (!waited) return core::fail(waited.error());
  }
  std::string png;
  core::Status taken = browser::session::run_task_list(scope, {actions::capture_screenshot(&png)});
  if (!taken) return core::fail(taken.error());
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fputs("usage: page-shot URL OUT.png [WIDTH HEIGHT]\n", stderr);
    return 2;
  }
  const std::string url = argv[1];
  const std::string out = argv[2];
  const int width = argc == 5 ? number(argv[3], 390) : 390;
  const int height = argc == 5 ? number(argv[4], 844) : 844;

  wallbox::BrowserEnvironment environment = wallbox::make_browser_environment();
  std::vector<wallbox::BrowserOption> options = wallbox::browser_options();
  options.emplace_back(std::in_place_type<wallbox::WindowSize>, width, height);
  // The service's page speaks the browser's preferred language; the picture
  // in the docs shows the German one (headless Chromium on Linux takes the
  // preference from --accept-lang only).
  options.emplace_back(std::in_place_type<wallbox::BrowserFlag>,
                       wallbox::BrowserFlag{"accept-lang", std::string("de-DE")});
  auto [browser_scope, close_browser_scope] =
      environment.open_browser_scope(core::Scope::background(), options);
  auto [page_scope, close_page_scope] = environment.open_page_scope(browser_scope);
  core::Result<std::string> png =
      take(page_scope.child_with_deadline(std::chrono::steady_clock::now() + kBound), url, width,
           height);
  close_page_scope();
  close_browser_scope();
  if (!png) {
    std::fprintf(stderr, "page-shot: %s\n", png.error().text().c_str());
    return 1;
  }
  const std::string bytes = decode_base64(*png);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (bytes.empty() || !file) {
    std::fprintf(stderr, "page-shot: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
