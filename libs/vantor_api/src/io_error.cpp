#include "vantor_api/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace vantor_api {

IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOTSUP:
      return IoErrorKind::Unsupported;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    default:
      return IoErrorKind::Other;
  }
}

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
