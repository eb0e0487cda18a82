#include "ladewartd/service.h"

#include <httplib.h>

#include <optional>
#include <thread>

#include "core/log.h"
#include "ladewartd/process_memory.h"
#include "wallbox/jobs.h"

namespace ladewartd {
namespace {

// Enough handler threads for every client of a house to wait for one
// shared read at once; a thread that waits costs a stack, not CPU.
constexpr std::size_t kHandlerThreads = 24;

// When the request on this handler thread was read; the logger that runs
// after the handler on the same thread measures from it.
thread_local std::optional<std::chrono::steady_clock::time_point> request_started;

// The server has percent-decoded the path: a client could put a line feed
// in it and forge log lines. Control characters become '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

void log_request(const httplib::Request& request, const httplib::Response& response) {
  long long ms = 0;
  if (request_started) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               *request_started)
             .count();
    request_started.reset();
  }
  // The logger's plain stamped line (it is named for its other use).
  core::log::fatal_line(printable(request.method + " " + request.path) + " " +
                        std::to_string(response.status) + " " + std::to_string(ms) + "ms");
}

}  // namespace

Service::Service(ServiceSettings settings, core::Scope parent)
    : settings_(std::move(settings)),
      browser_(settings_.box_url, settings_.jobs, std::move(parent), metrics_,
               settings_.browser_limits, settings_.job_timeout),
      queue_(browser_, settings_.idle_close, wallbox::timed_out(settings_.job_timeout)),
      api_(queue_, metrics_,
           Api::Settings{settings_.token, settings_.job_timeout,
                         [this] {
                           return Metrics::Gauges{browser_.browser_resident_bytes(),
                                                  resident_bytes_of_self()};
                         }}),
      server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  server_->set_payload_max_length(kMaxBodyBytes);
  server_->set_keep_alive_timeout(5);
  server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    metrics_.count_request(Api::path_label(request.path), response.status);
    log_request(request, response);
  });
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    HttpReply reply = api_.handle(
        HttpRequest{request.method, request.path, request.get_header_value("Authorization")});
    response.status = reply.status;
    for (auto& [name, value] : reply.headers) response.set_header(name, value);
    response.set_content(reply.body, reply.content_type);
  };
  // A request without Content-Length and Transfer-Encoding has no body; the
  // server would still wait for one on a POST until its read time-out (and
  // then answer 400), which is what `curl -X POST` would get. Such requests
  // are answered here, before the server looks for a body.
  server_->set_pre_routing_handler(
      [handler](const httplib::Request& request, httplib::Response& response) {
        request_started = std::chrono::steady_clock::now();
        if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        handler(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  const char* kAnyPath = ".*";
  server_->Get(kAnyPath, handler);
  server_->Post(kAnyPath, handler);
  server_->Put(kAnyPath, handler);
  server_->Patch(kAnyPath, handler);
  server_->Delete(kAnyPath, handler);
  server_->Options(kAnyPath, handler);
}

Service::~Service() {
  stop();
  // The server goes first (its destructor closes what is left), then the
  // queue joins its worker, which closes the browser.
  server_.reset();
}

core::Result<int> Service::bind() {
  const ListenAddress& listen = settings_.listen;
  int port = listen.port;
  if (port == 0) {
    port = server_->bind_to_any_port(listen.host);
    if (port < 0) port = 0;
  } else if (!server_->bind_to_port(listen.host, port)) {
    port = 0;
  }
  if (port == 0) {
    return core::fail("cannot listen on " + listen.host + ":" + std::to_string(listen.port));
  }
  return port;
}

void Service::serve() {
  serving_ = true;
  if (!stop_requested_) server_->listen_after_bind();
  serving_ = false;
}

void Service::stop() {
  stop_requested_ = true;
  // First the queue: the handlers waiting for a job get their 503 (the
  // running job still finishes), so the server's threads can all end.
  queue_.stop();
  // The server ignores a stop before its loop runs; serve() may have been
  // entered an instant ago, so wait the few instructions until it runs.
  while (serving_ && !server_->is_running()) std::this_thread::yield();
  server_->stop();
}

}  // namespace ladewartd
