#pragma once
// The I/O error of the daemon client and server: a kind callers branch on, and the text shown.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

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

struct IoError {
  // The standard kind of the errno (or of the failure) that callers branch on.
  using Kind = common::IoKind;
  Kind kind = Kind::Other;
  std::string text;
  std::optional<IncompatibleDaemonVersion> incompatible;

  std::string message() const { return text; }
  static IoError of(Kind k, std::string text) { return IoError{k, std::move(text), {}}; }
  // The kind of an errno, with the system's text.
  static IoError from_errno(int err);
  static IoError from_errno(int err, std::string text);
};

}  // namespace dorv::daemon::client
