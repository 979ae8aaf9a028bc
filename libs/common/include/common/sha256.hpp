#pragma once
// The one SHA-256: a streaming hasher over OpenSSL, a whole-text digest, and the descriptor
// reader every file hash goes through (EINTR retried, an optional byte cap).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace common::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

Digest digest(std::string_view bytes);
std::string to_hex(const Digest& digest);
std::string hex(std::string_view bytes);

// Reads the descriptor to its end; more than `limit` bytes is InvalidData. The descriptor stays
// open.
Result<Digest, IoError> digest_fd(int fd, std::uint64_t limit = UINT64_MAX);

}  // namespace common::sha256
