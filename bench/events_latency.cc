// bench-events: how long a change of the kept state takes to arrive as a
// `state` event on GET /events, with STREAMS streams open.
//
//   bench-events [READS] [STREAMS]      defaults 200 and 16
//
// The service runs in this process with a job runner that answers at once
// (no browser: the figure is the service's part alone) and notes when each
// read returns, which is just before the worker writes the kept state. Each
// read finds other words than the last, so each one changes the state. The
// streams are read over loopback sockets (from 127.0.0.1-4, eight per
// address at most) by one thread each, which notes when the event's last
// byte arrived. Prints the median, 95th percentile and maximum over all
// streams and reads, in milliseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

// Answers every read at once with alternating words, noting when.
class QuickRunner : public ladewartd::JobRunner {
 public:
  core::Result<std::string> run(const ladewartd::Job&, Clock::time_point) override {
    std::lock_guard lock(mu_);
    returned_.push_back(Clock::now());
    return std::string(returned_.size() % 2 == 0 ? "Status Charging Mode Eco"
                                                 : "Status Connected Mode Eco");
  }
  void close() override {}
  std::vector<Clock::time_point> returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> returned_;
};

int connect_from(int port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  static const std::string kRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads one stream until it ends, noting when each state event ("event:
// state" ... blank line) was complete.
void read_stream(int fd, std::vector<Clock::time_point>& arrivals) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    const Clock::time_point now = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at; (at = pending.find("event: state\n")) != std::string::npos;) {
      const std::size_t end = pending.find("\n\n", at);
      if (end == std::string::npos) break;
      arrivals.push_back(now);
      pending.erase(0, end + 2);
    }
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 200;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 16;
  QuickRunner runner;
  ladewartd::ServiceSettings settings;
  settings.box_url = "http://127.0.0.1:9/wallbox";
  settings.listen = {"127.0.0.1", 0};
  settings.runner = &runner;
  ladewartd::Service service(settings, core::Scope::background());
  core::Result<int> port = service.bind();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)service.serve(); });

  std::vector<std::vector<Clock::time_point>> arrivals(static_cast<std::size_t>(streams));
  std::vector<int> fds;
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    fds.push_back(connect_from(*port, "127.0.0." + std::to_string(1 + i / 8)));
    readers.emplace_back(read_stream, fds.back(), std::ref(arrivals[static_cast<std::size_t>(i)]));
  }
  while (service.event_streams() < static_cast<std::size_t>(streams)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One read at a time through the queue, as a client's GET would make it,
  // 20 ms apart so that one event's delivery does not overlap the next.
  for (int i = 0; i < reads; ++i) {
    // From an address of its own: the streams fill 127.0.0.1's eight.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.9", &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(*port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      return 1;
    }
    static const std::string kRead =
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, kRead.data(), kRead.size(), MSG_NOSIGNAL);
    char buffer[1024];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  service.stop();
  serving.join();
  for (std::thread& reader : readers) reader.join();
  for (int fd : fds) ::close(fd);

  // Each stream's first state event is the one on connect; the rest follow
  // the reads in order.
  const std::vector<Clock::time_point> returned = runner.returned();
  std::vector<double> latencies;
  int missing = 0;
  for (const auto& stream : arrivals) {
    for (std::size_t i = 0; i < returned.size(); ++i) {
      if (i + 1 >= stream.size()) {
        ++missing;
        continue;
      }
      latencies.push_back(ms(stream[i + 1] - returned[i]));
    }
  }
  if (latencies.empty()) {
    std::fprintf(stderr, "no events arrived\n");
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto pick = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
  };
  std::printf(
      "kept state change -> state event on /events, %d streams, %zu reads: median %.3f ms, "
      "p95 %.3f ms, max %.3f ms (%zu events, %d missing)\n",
      streams, returned.size(), pick(0.5), pick(0.95), latencies.back(), latencies.size(), missing);
  return missing == 0 ? 0 : 1;
}
