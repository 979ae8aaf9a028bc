#pragma once
// BLAKE3 (hash mode, extendable output), a small portable implementation.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace ravelproc::blake3 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  Hasher();
  void update(std::string_view data);
  Digest finalize() const;
  // Extendable output: `len` bytes of the root output.
  std::string finalize_xof(std::size_t len) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return std::size_t(blocks_compressed) * 64 + block_len; }
  };
  ChunkState chunk_;
  std::vector<std::array<std::uint32_t, 8>> stack_;
};

Digest hash(std::string_view data);
// The digest of a whole file's contents (read in a streaming loop).
common::Result<Digest, common::IoError> hash_file(const std::filesystem::path& path);
std::string to_hex(const Digest& d);

}  // namespace ravelproc::blake3
