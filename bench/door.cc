// bench-door: what a guesser, a household behind one address and a client
// that stops reading get from the service's door.
//
//   bench-door [GUESS_SECONDS] [STALL_SECONDS] [RECEIVE_BUFFER] [SHARED_SECONDS]
//                                   defaults 30, 60, 0 (the system's) and 30
//
// 0. One address, two clients (each request on a connection of its own, as
//    a poller such as curl makes them): one repeats an old token twice a
//    second, the other sends the right one twice a second, for
//    SHARED_SECONDS. Prints how many of the right token's requests were
//    answered 200.
//    Then eight connections from one address guess at once (a new Bearer
//    token each time, every other one of one connection the right token), for
//    GUESS_SECONDS / 3: prints the verdicts a second (answers 401 or 200
//    to a guess: what the guesser learns), the refusals (429) and what the
//    right token got among the guesses.
//    Then, behind an ingress listener, 8 live-event streams of clients the
//    proxy names as "None" and 8 of one named ::ffff:192.0.2.7: prints what
//    20 health checks of the proxy itself (no X-Forwarded-For) got.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// One request on a connection of its own from `from`; its status, 0 when
// the connection was refused, reset or closed without an answer.
int ask_once(int port, const char* from, const std::string& request) {
  const int fd = connect_from(port, from);
  const int status = ask(fd, request);
  ::close(fd);
  return status;
}

std::string get_with(const std::string& path, const std::string& authorization,
                     const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + extra +
         "Connection: close\r\n\r\n";
}

// Twice a second each, for `duration`: an old token and the right one from
// one address, each request on its own connection and not waiting for the
// one before (a poller's timer does not). The right token's answers.
void shared_address(int port, std::chrono::seconds duration) {
  std::atomic<int> answered{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> requests;
  const Clock::time_point start = Clock::now();
  for (int tick = 0; Clock::now() < start + duration; ++tick) {
    requests.emplace_back(
        [port] { ask_once(port, "127.0.0.4", get_with("/state", "Bearer old-token")); });
    if (tick % 2 == 0) {
      ++sent;
      requests.emplace_back([port, &answered] {
        if (ask_once(port, "127.0.0.4", get_with("/state", "Bearer s3cret")) == 200) ++answered;
      });
    }
    std::this_thread::sleep_until(start + (tick + 1) * std::chrono::milliseconds(250));
  }
  for (std::thread& t : requests) t.join();
  std::printf("beside a poller repeating an old token: the right token answered %d of %d\n",
              answered.load(), sent.load());
}

// Eight connections from one address guess at once; one of them sends the
// right token every other time.
void guessing_group(int port, std::chrono::seconds duration) {
  std::atomic<int> verdicts{0};
  std::atomic<int> refused{0};
  std::atomic<int> right_served{0};
  std::atomic<int> right_refused{0};
  std::atomic<int> next{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + duration;
  std::vector<std::thread> guessers;
  for (int c = 0; c < 8; ++c) {
    guessers.emplace_back([&, c] {
      int fd = connect_from(port, "127.0.0.5");
      for (int i = 0; Clock::now() < until; ++i) {
        const bool right = c == 0 && i % 2 == 1;
        const std::string token = right ? "s3cret" : "guess" + std::to_string(next++);
        const std::string request =
            "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\n\r\n";
        int status = ask(fd, request);
        if (status == 0) {
          ::close(fd);
          fd = connect_from(port, "127.0.0.5");
          status = ask(fd, request);
        }
        if (right) {
          (status == 200 ? right_served : right_refused)++;
        } else if (status == 401) {
          ++verdicts;
        } else if (status == 429) {
          ++refused;
          // A guesser that is told to come back later sleeps as little as
          // it likes; a short pause keeps the bench from only spinning.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      ::close(fd);
    });
  }
  for (std::thread& t : guessers) t.join();
  const double took = seconds(Clock::now() - start);
  std::printf(
      "8 connections guessing for %.1f s: %d wrong verdicts (%.2f a second), %d refused 429; "
      "the right token among them: %d served, %d refused\n",
      took, verdicts.load(), verdicts.load() / took, refused.load(), right_served.load(),
      right_refused.load());
}

// Health checks of the ingress proxy beside 16 streams of its clients.
void health_beside_streams() {
  QuickRunner runner;
  ladewartd::ServiceSettings settings;
  settings.box_url = "http://127.0.0.1:9/wallbox";
  settings.listen = {"127.0.0.1", 0};
  settings.ingress_listen = ladewartd::ListenAddress{"127.0.0.1", 0};
  settings.ingress_peer = "127.0.0.2";
  settings.runner = &runner;
  ladewartd::Service service(settings, core::Scope::background());
  if (!service.bind() || !service.ingress_port()) {
    std::fprintf(stderr, "cannot bind the ingress listener\n");
    return;
  }
  const int port = *service.ingress_port();
  std::thread serving([&] { (void)service.serve(); });
  std::vector<int> streams;
  for (int i = 0; i < 8; ++i) {
    for (const char* client : {"None", "::ffff:192.0.2.7"}) {
      const int fd = connect_from(port, "127.0.0.2");
      const std::string request = get_with("/events", "", std::string("X-Forwarded-For: ") +
                                                              client + ", 172.30.32.1\r\n");
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      streams.push_back(fd);
    }
  }
  const Clock::time_point start = Clock::now();
  while (service.event_streams() < 16 && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t open = service.event_streams();
  int ok = 0;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    const int status = ask_once(port, "127.0.0.2", get_with("/healthz", ""));
    if (status == 200) ++ok;
    if (status == 429) ++refused;
  }
  std::printf(
      "ingress: %zu streams open (8 of \"None\", 8 of ::ffff:192.0.2.7); the proxy's own "
      "/healthz: %d of 20 answered 200, %d refused 429\n",
      open, ok, refused);
  for (int fd : streams) ::close(fd);
  service.stop();
  serving.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int guess_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int stall_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int receive_buffer = argc > 3 ? std::atoi(argv[3]) : 0;
  const int shared_seconds = argc > 4 ? std::atoi(argv[4]) : 30;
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

  // 0. The household behind one address, a group that guesses, the
  // ingress proxy's health checks.
  shared_address(*port, std::chrono::seconds(shared_seconds));
  guessing_group(*port, std::chrono::seconds(std::max(1, guess_seconds / 3)));
  health_beside_streams();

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
