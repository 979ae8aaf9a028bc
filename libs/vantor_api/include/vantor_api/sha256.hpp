#pragma once
// SHA-256 digests of files and readers, for comparison with pinned hexadecimal values.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io_error.hpp"

namespace vantor_api::hash::sha256 {

class Reader {
 public:
  virtual ~Reader() = default;
  // Bytes read into buf; 0 at the end. An Interrupted error is retried by the hasher.
  virtual common::Result<size_t, common::IoError> read(std::span<char> buf) = 0;
};

// Reads a file descriptor.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  common::Result<size_t, common::IoError> read(std::span<char> buf) override;

 private:
  int fd_;
};

using Digest = std::array<uint8_t, 32>;

common::Result<Digest, common::IoError> hash_reader(Reader& reader, uint64_t limit);
// 64 lowercase hexadecimal digits, or nothing when the file cannot be opened or read.
std::optional<std::string> hash_file(const std::filesystem::path& path);
std::string to_hex(const Digest& digest);
// 64 lowercase hexadecimal digits of `bytes`; empty when SHA-256 is unavailable.
std::string hash_hex(std::string_view bytes);

}  // namespace vantor_api::hash::sha256
