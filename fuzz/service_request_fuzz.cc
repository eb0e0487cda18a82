// Feeds arbitrary requests to the service's own request handling (the Host,
// Origin and token checks, the routing) and arbitrary argument vectors to
// its option parser. The input is split at NUL bytes: method, path, Host,
// Origin (a piece that starts with "-" stands for no Origin header),
// Authorization; what follows is an argument vector for the options.
// Besides not crashing, the door must hold:
//  - a request it lets through has a Host the service answers to, no
//    foreign Origin, and the token (unless it asks for what needs none);
//  - a press runs only for such a request, by POST;
//  - at the ingress door (Home Assistant's proxy) a request it lets through
//    has no Origin but Home Assistant's: the forwarded one, or the Host on
//    http or https;
//  - the option parser ends with status 0 or 2 when it refuses.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ladewartd/api/api.h"
#include "ladewartd/jobs/job_queue.h"
#include "ladewartd/ops/metrics.h"
#include "ladewartd/options.h"
#include "tests/support/fake_runner.h"
#include "wallbox/jobs.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "s3cret";

using fuzz::check;

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> pieces;
  for (std::string_view piece : fuzz::split(input, '\0')) pieces.emplace_back(piece);
  return pieces;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The names the service below answers to, as the fuzzer judges them: the
// loopback names and addresses it is most likely to find, the listen
// address and the one allowed name, with or without a port.
// What anyone may ask for without the token: the health check, the page's
// files (they hold no data) and the login itself.
bool needs_no_token(const std::string& path) {
  return path == "/healthz" || path == "/" || path == "/words.js" || path == "/page.js" ||
         path == "/page.css" || path == "/login" || path == "/logout";
}

bool plainly_known(const std::string& host) {
  std::string name = lower(host);
  if (!name.empty() && name.front() != '[') {
    if (std::size_t colon = name.rfind(':'); colon != std::string::npos) name.resize(colon);
  }
  return name == "localhost" || name.starts_with("127.") || name == "[::1]" ||
         name == "wallbox.lan";
}

struct Service {
  ladewartd::FakeRunner runner;
  ladewartd::Metrics metrics;
  ladewartd::KeptState kept;
  ladewartd::JobQueue queue{runner, 10min, wallbox::timed_out(5s),
                            [this](const ladewartd::Job& job,
                                   const core::Result<ladewartd::PageRead>& result) {
                              if (job.kind == ladewartd::JobKind::kRead) kept.record(result);
                            }};
  // Wrong credentials draw on a budget of verdicts; the fuzzer sends
  // thousands, and what it checks is what gets through, not the budget.
  ladewartd::Api api{queue, kept, metrics,
                     ladewartd::Api::Settings{.token = std::string(kToken),
                                              .job_timeout = 5s,
                                              .listen_host = "127.0.0.1",
                                              .allow_hosts = {"wallbox.lan"},
                                              .login_throttle = {.per_verdict = std::chrono::milliseconds(0)}}};
  Service() { runner.set_otherwise(std::string("Charging Mode Eco")); }
};

void fuzz_request(const std::vector<std::string>& pieces) {
  static Service* service = new Service();  // one for the whole run
  ladewartd::HttpRequest request;
  request.method = pieces.size() > 0 ? pieces[0] : "GET";
  request.path = pieces.size() > 1 ? pieces[1] : "/";
  request.host = pieces.size() > 2 ? pieces[2] : "";
  if (pieces.size() > 3 && !pieces[3].starts_with("-")) request.origin = pieces[3];
  request.authorization = pieces.size() > 4 ? pieces[4] : "";
  if (pieces.size() > 5) request.query.emplace_back("max_age", pieces[5]);
  request.client = "127.0.0.1";
  request.client_present = [] { return true; };

  const bool let_through = !service->api.admit(request).has_value();
  // The scheme's name is case-insensitive, the token is not.
  const std::string_view authorization = request.authorization;
  const bool right_token = authorization.size() > 7 &&
                           lower(std::string(authorization.substr(0, 7))) == "bearer " &&
                           authorization.substr(7) == kToken;
  if (let_through) {
    // A right token is served whatever name it used (a rebound page has
    // none); every other way in keeps the Host check. IPv6 addresses in
    // their many spellings are left to the unit tests.
    if (!right_token) {
      check(!request.host.empty());
      check(plainly_known(request.host) || request.host.find('[') != std::string::npos);
    }
    check(!request.origin || lower(*request.origin) == "http://" + lower(request.host));
    check(needs_no_token(request.path) || right_token);
  }
  // The ingress door takes any Host and no token, but no foreign Origin.
  ladewartd::HttpRequest proxied = request;
  proxied.forwarded_proto = "https";
  proxied.forwarded_host = "ha.example:8123";
  if (!service->api.admit(proxied, ladewartd::Door::kIngress).has_value() && proxied.origin) {
    const std::string origin = lower(*proxied.origin);
    check(origin == "https://ha.example:8123" || origin == "http://" + lower(proxied.host) ||
          origin == "https://" + lower(proxied.host));
  }
  const std::size_t jobs_before = service->runner.job_count();
  const ladewartd::HttpReply reply = service->api.handle(request);
  check(reply.status >= 100 && reply.status <= 599);
  const std::size_t jobs_after = service->runner.job_count();
  const bool from_kept = std::any_of(reply.headers.begin(), reply.headers.end(),
                                     [](const auto& header) { return header.first == "Age"; });
  if (from_kept) check(reply.status == 200 && jobs_after == jobs_before);
  if (jobs_after == jobs_before) return;
  // Only a request that was let in makes jobs, and only a POST presses.
  check(let_through);
  for (const ladewartd::Job& job : service->runner.jobs_from(jobs_before)) {
    if (job.kind == ladewartd::JobKind::kPress) check(request.method == "POST");
  }
}

void fuzz_options(const std::vector<std::string>& pieces, std::size_t from) {
  std::vector<std::string> args{"ladewartd"};
  args.insert(args.end(), pieces.begin() + static_cast<std::ptrdiff_t>(from), pieces.end());
  auto parsed = ladewartd::parse_options(args);
  if (!parsed) {
    check(parsed.error().exit_status == 0 || parsed.error().exit_status == 2);
    check(parsed.error().diagnostics.find("Usage of ladewartd:\n") != std::string::npos);
  } else {
    check(!parsed->host.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces =
      split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz_request(pieces);
  if (pieces.size() > 5) fuzz_options(pieces, 5);
  return 0;
}
