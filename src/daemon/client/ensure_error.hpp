#pragma once
// Why the client has no daemon to talk to: an I/O failure on the way, or a live daemon of a version
// this build may neither use nor replace, which callers report apart.
#include <cstdint>
#include <string>
#include <variant>

#include "common/io_error.hpp"

namespace dorv::daemon::client {

// A live daemon of a newer version, or of one this build cannot compare.
struct IncompatibleDaemonVersion {
  std::string running;
  std::string client;
  std::uint32_t pid = 0;
  std::string message() const;
  std::string debug() const;
};

struct EnsureError {
  std::variant<common::IoError, IncompatibleDaemonVersion> what;

  // Implicit: every I/O failure on the way is one, so a step's error passes up as it is.
  EnsureError(common::IoError e) : what(std::move(e)) {}
  EnsureError(IncompatibleDaemonVersion v) : what(std::move(v)) {}

  const IncompatibleDaemonVersion* incompatible() const {
    return std::get_if<IncompatibleDaemonVersion>(&what);
  }
  std::string message() const;
};

}  // namespace dorv::daemon::client
