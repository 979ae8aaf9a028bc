#pragma once
// The one whole-file reader. It opens without blocking (a FIFO at the path never hangs the
// reader), refuses anything but a regular file, and never holds more than the caller's cap: each
// kind of file has its own cap, and there is no unlimited default.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace common {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// The file's bytes. Errors name the file: the open or read errno (ENOENT for a missing file),
// EFBIG past `limit` bytes, EISDIR for a folder and EINVAL for any other file that is not
// regular (FIFO, device, socket).
common::Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                               std::size_t limit);

}  // namespace common
