/*
 * Builds an IoError from an errno value, deriving kind and message from it and keeping the raw
 * number in os_code.
 */
#include "vantor_api/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vantor_api {

IoError IoError::from_errno(int err) {
  IoError e(kind_from_errno(err), std::strerror(err));
  e.os_code = err;
  return e;
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e(kind_from_errno(err), std::string(context) + ": " + std::strerror(err));
  e.os_code = err;
  return e;
}

}  // namespace vantor_api
