/*
 * Formats a file error; a non-empty `detail` replaces the system's text.
 */
#include "common/file_error.hpp"

#include <cstring>

namespace common {

std::string FileError::message() const {
  return path.string() + ": " + (detail.empty() ? std::string(std::strerror(code)) : detail);
}

}  // namespace common
