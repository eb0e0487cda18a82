#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Waits until `condition` holds, checking it again every few milliseconds,
// for at most `limit`; true when it held. For states no one notifies about:
// a process gone, a directory emptied, a port answering.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace support
