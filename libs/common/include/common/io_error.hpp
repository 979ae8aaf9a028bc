#pragma once
// The one I/O error shape and the one errno mapping. `IoError` is what file work above the
// libraries returns (the errno as an error_code, or a text of its own); `IoKind` is the standard
// kind an errno falls under, shared by the libraries' own error types.
#include <cerrno>
#include <string>
#include <system_error>

namespace common {

enum class IoKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  HostUnreachable,
  NetworkUnreachable,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  NotConnected,
  ResourceBusy,
  UnexpectedEof,
  WriteZero,
};

// The kind that an errno value falls under.
IoKind io_kind_of(int code);

struct IoError {
  std::error_code code;
  std::string text;  // empty: the code's own message is the text

  static IoError from_errno(int code = errno, std::string text = {}) {
    return IoError{std::error_code(code, std::generic_category()), std::move(text)};
  }
  std::string message() const { return text.empty() ? code.message() : text; }
  bool interrupted() const { return code == std::errc::interrupted; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace common
