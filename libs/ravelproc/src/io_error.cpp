#include "ravelproc/io_error.hpp"

#include <cstring>
#include <string>

namespace ravelproc {

IoKind io_kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EINVAL:
      return IoKind::InvalidInput;
    case ENOSYS:
    case ENOTSUP:
      return IoKind::Unsupported;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EEXIST:
      return IoKind::AlreadyExists;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EINTR:
      return IoKind::Interrupted;
    default:
      return IoKind::Other;
  }
}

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
