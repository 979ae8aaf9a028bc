#pragma once
// The one SHA-256: a streaming hasher, a whole-text digest, and the descriptor reader every file
// hash goes through (EINTR retried, an optional byte cap).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace common::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  // `portable` keeps to the plain rounds even where the processor has SHA instructions (tests
  // check that both give the same digests).
  enum class Mode { fastest, portable };
  Hasher();
  explicit Hasher(Mode mode);
  void update(std::string_view bytes);
  // The digest of everything updated so far; the hasher is then empty again.
  Digest finish();

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::uint64_t length_ = 0;
  std::size_t held_ = 0;
  bool portable_ = false;
};

Digest digest(std::string_view bytes);
std::string to_hex(const Digest& digest);
std::string hex(std::string_view bytes);

// Reads the descriptor to its end; more than `limit` bytes is InvalidData. The descriptor stays
// open.
Result<Digest, IoError> digest_fd(int fd, std::uint64_t limit = UINT64_MAX);

}  // namespace common::sha256
