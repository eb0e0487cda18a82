/*
 * Fills a span by repeated getrandom calls; an empty span succeeds without one.
 */
#include "browser/connection/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace browser::connection {

core::Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::string("getrandom: ") + std::strerror(errno));
    }
    // A call may deliver fewer bytes than asked: 8 of 20 leaves 12 to request at offset 8.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace browser::connection
