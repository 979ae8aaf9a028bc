#include "common/io_error.hpp"

#include <cstring>
#include <utility>

namespace common {

IoKind io_kind_of(int code) {
  switch (code) {
    case ENOENT:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSYS:
    case ENOTSUP:
      return IoKind::Unsupported;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EBUSY:
      return IoKind::ResourceBusy;
    default:
      return IoKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  return IoError{io_kind_of(code), code, {}, {}, {}};
}

IoError IoError::from_errno(int code, std::string text) {
  return IoError{io_kind_of(code), code, std::move(text), {}, {}};
}

IoError IoError::os_error(int code) {
  return from_errno(code,
                    std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

IoError IoError::custom(IoKind kind, std::string text) {
  return IoError{kind, 0, std::move(text), {}, {}};
}

IoError IoError::custom(IoKind kind, std::string text, IoError cause) {
  return IoError{kind, 0, std::move(text), {}, std::make_shared<const IoError>(std::move(cause))};
}

IoError IoError::for_path(std::filesystem::path path, int code, std::string detail) {
  return IoError{io_kind_of(code), code, std::move(detail), std::move(path), {}};
}

std::string IoError::message() const {
  // Without an errno there is no system text to fall back on.
  std::string said = text.empty() && code != 0 ? std::string(std::strerror(code)) : text;
  return path.empty() ? said : path.string() + ": " + said;
}

}  // namespace common
