#pragma once
// The one whole-file reader: open, read to the end (an interrupted read is retried), close.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace common {

// The file's bytes, or the errno of the failed open or read. Past `limit` bytes it stops with
// EFBIG, so a hostile file cannot make the reader hold more than that.
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          std::size_t limit = SIZE_MAX);

}  // namespace common
