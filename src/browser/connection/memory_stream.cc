/*
 * An in-memory byte stream that hands out scripted input in limited pieces and records what is
 * written. Errors set by the caller and the shutdown flag decide how reads and writes fail.
 * Methods lock mu_, so they may be called from several threads.
 */
#include "browser/connection/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace browser::connection {

// A chunk of 0 would make reads return 0, the end-of-stream signal, with input still left.
MemoryStream::MemoryStream(std::string input, std::size_t chunk)
    : chunk_(std::max<std::size_t>(chunk, 1)), input_(std::move(input)) {}

core::Result<std::size_t> MemoryStream::read_some(std::span<char> buffer) {
  core::MutexLock lock(mu_);
  // Shutdown wins over unread input.
  if (shut_down_) return core::fail("read: use of closed network connection");
  const std::size_t left = input_.size() - read_pos_;
  if (left == 0) {
    // Reported only once the input is used up.
    if (read_error_) return core::fail(*read_error_);
    return 0;
  }
  const std::size_t n = std::min({left, buffer.size(), chunk_});
  std::memcpy(buffer.data(), input_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

core::Status MemoryStream::write_all(std::string_view bytes) {
  core::MutexLock lock(mu_);
  if (shut_down_) return core::fail("write: use of closed network connection");
  // A failed write records nothing.
  if (write_error_) return core::fail(*write_error_);
  written_.append(bytes);
  return {};
}

void MemoryStream::shutdown() {
  core::MutexLock lock(mu_);
  shut_down_ = true;
}

void MemoryStream::set_read_error(std::string text) {
  core::MutexLock lock(mu_);
  read_error_ = std::move(text);
}

void MemoryStream::set_write_error(std::string text) {
  core::MutexLock lock(mu_);
  write_error_ = std::move(text);
}

std::string MemoryStream::written() const {
  core::MutexLock lock(mu_);
  return written_;
}

std::size_t MemoryStream::unread() const {
  core::MutexLock lock(mu_);
  return input_.size() - read_pos_;
}

bool MemoryStream::was_shut_down() const {
  core::MutexLock lock(mu_);
  return shut_down_;
}

}  // namespace browser::connection
