/*
 * Builds an operating system error from an errno value and renders it as text; code zero yields
 * the stored text.
 */
#include "ravelproc/io_error.hpp"

#include <cstring>
#include <string>

namespace ravelproc {

OsError OsError::from_errno(int code) {
  return OsError{code, io_kind_of(code), {}};
}

std::string OsError::message() const {
  if (code == 0) return text;
  std::string s = std::strerror(code);
  s += " (os error " + std::to_string(code) + ")";
  return s;
}

}  // namespace ravelproc
