/*
 * Builds I/O errors from an errno and words the conflict with a live daemon of another version.
 */
#include "daemon/client/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/version.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::client {

// Keeps the number beside the system's text: on Linux, errno 2 reads "No such file or directory
// (os error 2)".
IoError IoError::from_errno(int err) {
  return IoError{
      common::io_kind_of(err), fmt::format("{} (os error {})", std::strerror(err), err), {}};
}

IoError IoError::from_errno(int err, std::string text) {
  return IoError{common::io_kind_of(err), std::move(text), {}};
}

std::string IncompatibleDaemonVersion::message() const {
  return version::DaemonVersionConflict{running, client, pid}.message();
}

std::string IncompatibleDaemonVersion::debug() const {
  return fmt::format("IncompatibleDaemonVersion {{ running: {}, client: {}, pid: {} }}",
                     strict_json::quoted(running), strict_json::quoted(client), pid);
}

}  // namespace dorv::daemon::client
