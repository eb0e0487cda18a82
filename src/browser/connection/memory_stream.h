#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "browser/connection/byte_stream.h"
#include "core/mutex.h"

namespace browser::connection {

// A ByteStream over fixed input bytes, recording what is written; for tests
// and the fuzzers. Reads hand out at most `chunk` bytes at a time so that
// callers meet short reads; after the input, reads return end of stream, or
// `read_error` when one is set. Thread-safe.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input, std::size_t chunk = 4096);

  core::Result<std::size_t> read_some(std::span<char> buffer) override;
  core::Status write_all(std::string_view bytes) override;
  void shutdown() override;

  // Fails reads once the input is used up (instead of end of stream).
  void set_read_error(std::string text);
  // Fails every write from now on.
  void set_write_error(std::string text);

  std::string written() const;
  // Input bytes not read yet.
  std::size_t unread() const;
  bool was_shut_down() const;

 private:
  const std::size_t chunk_;
  mutable core::Mutex mu_;
  std::string input_ GUARDED_BY(mu_);
  std::size_t read_pos_ GUARDED_BY(mu_) = 0;
  std::string written_ GUARDED_BY(mu_);
  std::optional<std::string> read_error_ GUARDED_BY(mu_);
  std::optional<std::string> write_error_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;
};

}  // namespace browser::connection
