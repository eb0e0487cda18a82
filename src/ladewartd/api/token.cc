/*
 * Reads short secrets from files and hashes text with libcrypto. Failures to read come back as
 * errors naming the file, while a failed hash is an empty string the caller must check for.
 */
#include "ladewartd/api/token.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace ladewartd {

core::Result<std::string> read_token_file(const std::string& path) {
  return read_secret_file(path, "token file");
}

core::Result<std::string> read_secret_file(const std::string& path, std::string_view what_view) {
  const std::string what(what_view);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail("cannot read the " + what + " " + path + ": " + std::strerror(errno));
  }
  // A secret is short; a file larger than this is not one.
  constexpr std::size_t kLimit = 4096;
  std::string content;
  char buf[512];
  // The loop stops soon after the limit is passed, so at most 4096 + 512 bytes are held however
  // large the file is. Exactly 4096 bytes are still accepted.
  while (content.size() <= kLimit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      int error = errno;
      ::close(fd);
      return core::fail("cannot read the " + what + " " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked before trimming, so surrounding white space counts towards the limit.
  if (content.size() > kLimit) return core::fail("the " + what + " " + path + " is too large");
  std::string token(core::trim(content));
  if (token.empty()) return core::fail("the " + what + " " + path + " is empty");
  return token;
}

std::string sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace ladewartd
