/*
 * Builds error texts for display, while kind, code and bare message stay readable apart from the
 * text when wrapped.
 */
#include "core/error.h"

namespace core {

Error Error::protocol(std::int64_t code, std::string message) {
  Error e(message + " (" + std::to_string(code) + ")", ErrorKind::kProtocol);
  e.code_ = code;
  e.message_ = std::move(message);
  return e;
}

Error Error::wrapped(std::string_view prefix) const {
  Error e = *this;
  e.text_ = std::string(prefix) + text_;
  return e;
}

}  // namespace core
