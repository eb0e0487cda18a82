// Decodes arbitrary text as a DevTools message. Whatever decodes must also
// encode, and the encoding must decode again to the same id, session and
// method (the writer never produces what the reader refuses).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/connection/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = browser::connection::decode_message(text);
  if (!message) return 0;
  auto again = browser::connection::decode_message(browser::connection::encode_message(*message));
  if (!again || again->id != message->id || again->session_id != message->session_id ||
      again->method != message->method || again->error.has_value() != message->error.has_value()) {
    std::abort();
  }
  return 0;
}
