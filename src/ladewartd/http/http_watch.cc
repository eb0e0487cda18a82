// The HTTP server's watch thread: it shuts down the sockets of requests
// and idle connections past their deadline, and of streams whose client
// stopped taking them (http_watch.h says how it judges them).
#include "ladewartd/http/http_watch.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace ladewartd {

HttpServer::Watch::Watch(std::chrono::milliseconds stream_stall)
    : stall(stream_stall),
      look(std::max<Clock::duration>(stream_stall / 10, std::chrono::milliseconds(1))),
      thread([this](std::stop_token stop) { run(stop); }) {}

void HttpServer::Watch::set(MHD_Connection* connection, int fd,
                            std::optional<Clock::time_point> deadline) {
  {
    core::MutexLock lock(mu);
    Entry& entry = entries[connection];
    if (fd >= 0) entry.fd = fd;
    entry.deadline = deadline;
    entry.stream.reset();
    entry.unsent_since.reset();
    ++changes;
  }
  changed.notify_all();
}

void HttpServer::Watch::watch_stream(MHD_Connection* connection,
                                     std::shared_ptr<BodyStream> stream) {
  {
    core::MutexLock lock(mu);
    Entry& entry = entries[connection];
    entry.deadline.reset();
    entry.stream = std::move(stream);
    entry.unsent_since.reset();
    ++changes;
  }
  changed.notify_all();
}

void HttpServer::Watch::remove(MHD_Connection* connection) {
  core::MutexLock lock(mu);
  entries.erase(connection);
}

bool HttpServer::Watch::stalled(Entry& entry, Clock::time_point now) {
  int unsent = 0;
  if (::ioctl(entry.fd, SIOCOUTQ, &unsent) != 0 || unsent <= 0) {
    entry.unsent_since.reset();
    return false;
  }
  if (!entry.unsent_since) entry.unsent_since = now;
  return now - *entry.unsent_since >= stall;
}

void HttpServer::Watch::run(std::stop_token stop) {
  core::MutexLock lock(mu);
  while (!stop.stop_requested()) {
    std::optional<Clock::time_point> next;
    std::vector<std::pair<MHD_Connection*, std::shared_ptr<BodyStream>>> stalled_streams;
    const Clock::time_point now = Clock::now();
    for (auto& [connection, entry] : entries) {
      if (entry.stream) {
        if (stalled(entry, now)) {
          stalled_streams.emplace_back(connection, std::move(entry.stream));
          entry.stream.reset();
        } else if (!next || now + look < *next) {
          next = now + look;
        }
      }
      if (!entry.deadline) continue;
      if (*entry.deadline <= now) {
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.deadline.reset();
      } else if (!next || *entry.deadline < *next) {
        next = entry.deadline;
      }
    }
    if (!stalled_streams.empty()) {
      // Told outside the lock: a stream's own lock is none of the watch's.
      // Told before its socket is shut: the connection's thread would
      // otherwise see the shut socket first, take it for a client that
      // left, and end the stream without its counting as dropped.
      lock.unlock();
      for (const auto& [connection, stream] : stalled_streams) stream->stalled();
      lock.lock();
      // Only a connection still here has its descriptor still open: one
      // that ended meanwhile may have had its number given to another.
      for (const auto& [connection, stream] : stalled_streams) {
        if (auto found = entries.find(connection); found != entries.end()) {
          ::shutdown(found->second.fd, SHUT_RDWR);
        }
      }
      stalled_streams.clear();
      continue;
    }
    // Woken by a new deadline (it may be the earliest), by the stop, or
    // when the earliest one comes.
    const std::uint64_t seen = changes;
    auto changed_since = [this, seen] {
      mu.assert_held();
      return changes != seen;
    };
    if (next) {
      changed.wait_until(lock.unique(), stop, *next, changed_since);
    } else {
      changed.wait(lock.unique(), stop, changed_since);
    }
  }
}

}  // namespace ladewartd
