// bench-door: what a guesser and a client that stops reading get from the
// service's door.
//
//   bench-door [GUESS_SECONDS] [STALL_SECONDS] [RECEIVE_BUFFER]
//                                   defaults 30, 60 and 0 (the system's)
//
// 1. Wrong credentials: with a token set, five wrong POST /login, then wrong
//    `Authorization: Bearer` guesses at GET /status, one after the other
//    from one address on a kept-alive connection (a new one whenever the
//    server closes it), for GUESS_SECONDS or 3,000 guesses, whichever comes
//    first. Prints the guesses a second and ladewartd_login_failures_total.
// 2. A stream that stops reading: a client opens GET /events and never
//    reads while a state event is made every 20 ms (a read that finds other
//    words than the last). Prints when the service closed the stream, how
//    long after the client's receive queue stopped growing (its buffer was
//    full), how much it left unread, and
//    ladewartd_event_streams_dropped_total; gives up after STALL_SECONDS.
//
// The service runs in this process with a job runner that answers at once
// (no browser), on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ladewartd/service.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every read at once, with other words each time.
class QuickRunner : public ladewartd::JobRunner {
 public:
  core::Result<std::string> run(const ladewartd::Job&, Clock::time_point) override {
    std::lock_guard lock(mu_);
    ++reads_;
    return std::string(reads_ % 2 == 0 ? "Status Charging Mode Eco" : "Status Connected Mode Eco");
  }
  void close() override {}

 private:
  std::mutex mu_;
  int reads_ = 0;
};

int connect_from(int port, const char* from, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends one request on `fd` and reads its reply (a body of Content-Length);
// the status, or 0 when the connection ended first.
int ask(int fd, const std::string& request, std::string* body = nullptr) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  std::string reply;
  char buffer[16384];
  for (;;) {
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = reply.find("Content-Length: ");
      const std::size_t length =
          at == std::string::npos ? 0 : std::strtoul(reply.c_str() + at + 16, nullptr, 10);
      if (reply.size() >= head_end + 4 + length) {
        if (body != nullptr) *body = reply.substr(head_end + 4, length);
        return std::atoi(reply.c_str() + 9);
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

// The value of a metric, from GET /metrics with the token.
std::string metric(int port, const std::string& name) {
  const int fd = connect_from(port, "127.0.0.9");
  std::string body;
  ask(fd,
           "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n"
           "Connection: close\r\n\r\n",
           &body);
  ::close(fd);
  const std::size_t at = body.find("\n" + name + " ");
  if (at == std::string::npos) return "?";
  return body.substr(at + name.size() + 2, body.find('\n', at + 1) - at - name.size() - 2);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int guess_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int stall_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int receive_buffer = argc > 3 ? std::atoi(argv[3]) : 0;
  QuickRunner runner;
  ladewartd::ServiceSettings settings;
  settings.box_url = "http://127.0.0.1:9/wallbox";
  settings.listen = {"127.0.0.1", 0};
  settings.token = "s3cret";
  settings.runner = &runner;
  ladewartd::Service service(settings, core::Scope::background());
  core::Result<int> port = service.bind();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)service.serve(); });

  // 1. The guesses, all from 127.0.0.1 on one connection.
  {
    int fd = connect_from(*port, "127.0.0.1");
    const Clock::time_point logins = Clock::now();
    for (int i = 0; i < 5; ++i) {
      const std::string body = "token=wrong" + std::to_string(i);
      ask(fd, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::printf("5 wrong POST /login: %.1f s\n", seconds(Clock::now() - logins));
    const std::string guess =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer guess\r\n\r\n";
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + std::chrono::seconds(guess_seconds);
    int guesses = 0;
    int refused = 0;
    int connections = 1;
    while (guesses < 3000 && Clock::now() < until) {
      int status = ask(fd, guess);
      if (status == 0) {
        // The server closed the connection after a refusal: the guesser
        // opens the next one, as any client library would.
        ::close(fd);
        fd = connect_from(*port, "127.0.0.1");
        ++connections;
        status = ask(fd, guess);
        if (status == 0) break;
      }
      ++guesses;
      if (status == 401) ++refused;
    }
    const double took = seconds(Clock::now() - start);
    ::close(fd);
    std::printf(
        "Bearer guesses after them: %d in %.2f s (%d answered 401, on %d connections), %.2f a "
        "second; ladewartd_login_failures_total %s\n",
        guesses, took, refused, connections, guesses / took,
        metric(*port, "ladewartd_login_failures_total").c_str());
  }

  // 2. The stream that is never read.
  {
    const int fd = connect_from(*port, "127.0.0.2", receive_buffer);
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const Clock::time_point start = Clock::now();
    while (service.event_streams() == 0 && Clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int reader = connect_from(*port, "127.0.0.3");
    const std::string read =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
    int unread = 0;
    int events = 0;
    Clock::time_point grew = start;
    bool closed = false;
    while (Clock::now() - start < std::chrono::seconds(stall_seconds)) {
      if (service.event_streams() == 0) {
        closed = true;
        break;
      }
      ask(reader, read);
      ++events;
      int waiting = 0;
      ::ioctl(fd, FIONREAD, &waiting);
      if (waiting > unread) {
        unread = waiting;
        grew = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Clock::time_point end = Clock::now();
    ::close(reader);
    if (closed) {
      std::printf(
          "a stream never read: closed %.2f s after it opened, %.2f s after the client's receive "
          "queue last grew; %d events made, %.1f KB unread; "
          "ladewartd_event_streams_dropped_total %s\n",
          seconds(end - start), seconds(end - grew), events, unread / 1024.0,
          metric(*port, "ladewartd_event_streams_dropped_total").c_str());
    } else {
      std::printf(
          "a stream never read: still open after %.0f s (its receive queue last grew %.2f s "
          "before); %d events made, %.1f KB unread; ladewartd_event_streams_dropped_total %s\n",
          seconds(end - start), seconds(end - grew), events, unread / 1024.0,
          metric(*port, "ladewartd_event_streams_dropped_total").c_str());
    }
    ::close(fd);
  }
  service.stop();
  serving.join();
  return 0;
}
