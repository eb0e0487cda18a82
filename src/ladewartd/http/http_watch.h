#pragma once

// The HTTP server's watch thread: the deadlines of requests and idle
// connections, and the judging of streamed replies by what their clients
// have taken. Internal to the server (http_server.cc and http_watch.cc).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/mutex.h"
#include "ladewartd/http/http_message.h"
#include "ladewartd/http/http_server.h"

struct MHD_Connection;

namespace ladewartd {

// The request-time watch: one deadline per connection that is receiving a
// request. At the deadline it shuts the connection's socket down; the
// connection's thread then reads the end and the library closes it.
//
// It also judges the streamed replies by what their clients have taken:
// the bytes still unsent in the socket (SIOCOUTQ, sent but not yet
// acknowledged included), looked at `stall / 10` apart. A client that
// reads has them acknowledged within a round trip, and an event comes
// seconds apart at most; one that stopped reading lets them sit once its
// own receive buffer is full. When some have waited at every look for
// `stall`, the stream is told (BodyStream::stalled) and the socket shut
// down. The stream's own queue cannot tell this: the kernel takes the
// bytes from it at once, whether the client reads or not, until both
// ends' buffers are full.
//
// Shutting down (not closing) is what makes this safe from another thread:
// the descriptor stays the library's, and an entry goes (under mu) when the
// library reports the connection closed, which it does before it closes the
// descriptor, so a number reused meanwhile is never touched.
struct HttpServer::Watch {
  using Clock = std::chrono::steady_clock;

  struct Entry {
    int fd = -1;
    std::optional<Clock::time_point> deadline;  // none while answering
    // A streamed reply being written; null otherwise.
    std::shared_ptr<BodyStream> stream;
    // Since when bytes have waited in the socket at every look; nothing
    // while none wait.
    std::optional<Clock::time_point> unsent_since;
  };

  explicit Watch(std::chrono::milliseconds stream_stall);

  // A deadline for the connection (none: it is being answered); whatever
  // stream it wrote has ended.
  void set(MHD_Connection* connection, int fd, std::optional<Clock::time_point> deadline);
  // The connection writes `stream` from now on, until the next set().
  void watch_stream(MHD_Connection* connection, std::shared_ptr<BodyStream> stream);
  void remove(MHD_Connection* connection);

  // Whether the stream of `entry` has had bytes waiting in its socket at
  // every look for `stall`; notes what it sees. Taking only some of them
  // is no reprieve: a full receive buffer that the kernel compacts lets a
  // few more bytes in now and then, and a client behind by seconds of
  // events does not catch up either.
  bool stalled(Entry& entry, Clock::time_point now) REQUIRES(mu);

  void run(std::stop_token stop);

  const std::chrono::milliseconds stall;
  const Clock::duration look;  // between two looks at a stream's unsent bytes
  core::Mutex mu;
  std::condition_variable_any changed;
  std::map<MHD_Connection*, Entry> entries GUARDED_BY(mu);
  std::uint64_t changes GUARDED_BY(mu) = 0;  // counts the changes of entries
  std::jthread thread;                       // last: uses the members above
};

}  // namespace ladewartd
