#include "daemon/client/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/version.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::client {

IoError::Kind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return IoError::Kind::PermissionDenied;
    case ETIMEDOUT:
      return IoError::Kind::TimedOut;
    case EAGAIN:
      return IoError::Kind::WouldBlock;
    case ECONNREFUSED:
      return IoError::Kind::ConnectionRefused;
    case ECONNRESET:
      return IoError::Kind::ConnectionReset;
    case ECONNABORTED:
      return IoError::Kind::ConnectionAborted;
    case EPIPE:
      return IoError::Kind::BrokenPipe;
    case ENOTSUP:
      return IoError::Kind::Unsupported;
    default:
      return IoError::Kind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", std::strerror(err), err), {}};
}

IoError IoError::from_errno(int err, std::string text) {
  return IoError{kind_of_errno(err), std::move(text), {}};
}

std::string IncompatibleDaemonVersion::message() const {
  return version::DaemonVersionConflict{running, client, pid}.message();
}

std::string IncompatibleDaemonVersion::debug() const {
  return fmt::format("IncompatibleDaemonVersion {{ running: {}, client: {}, pid: {} }}",
                     strict_json::quoted(running), strict_json::quoted(client), pid);
}

}  // namespace dorv::daemon::client
