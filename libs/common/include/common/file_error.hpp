#pragma once
// A failed operation on one file or folder: the path it concerns and the system condition, so that
// every message names the file ("Is a directory" alone helps nobody).
#include <filesystem>
#include <string>

namespace common {

struct FileError {
  std::filesystem::path path;
  int code = 0;        // the errno (EFBIG for a file over its cap, EINVAL for a non-regular one)
  std::string detail;  // said instead of the system's text when set

  // "<path>: <detail or the system's text>".
  std::string message() const;
  // Reads as its errno, so code that branches on the condition keeps doing so.
  operator int() const { return code; }
};

}  // namespace common
