// Feeds arbitrary server bytes through the frame reader: headers, lengths,
// fragments, control frames and the JSON behind them.
//
// The first input byte shapes the reading: how many bytes each stream read
// returns (short reads split headers and payloads anywhere) and how many
// bytes count as already received with the handshake response.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "browser/connection/memory_stream.h"
#include "browser/connection/websocket_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] & 0x0F) + 1;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t pending_size = std::min<std::size_t>(bytes.size(), (data[0] >> 4) * 3);
  std::string pending = bytes.substr(0, pending_size);
  bytes.erase(0, pending_size);

  browser::connection::WebSocketConnection conn(
      std::make_unique<browser::connection::MemoryStream>(std::move(bytes), chunk),
      std::move(pending));
  // Every read consumes at least a frame header, so this ends with the input.
  while (true) {
    auto message = conn.read_message();
    if (!message || !*message) break;
  }
  return 0;
}
