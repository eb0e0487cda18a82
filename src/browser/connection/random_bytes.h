#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"

namespace browser::connection {

// Fills `out` from the kernel's random source (getrandom(2)), for the
// handshake key and the frames' masking keys. Not OpenSSL's generator: its
// first use sets up OpenSSL's provider machinery, which costs a run about
// 2.5 MiB of resident memory and some milliseconds for 20 bytes; the kernel's
// source is as unpredictable. Blocks only before the kernel's pool is
// seeded at boot.
core::Status random_bytes(std::span<std::uint8_t> out);

}  // namespace browser::connection
