#pragma once
// The operating-system style I/O error of the package: either the errno the system reported, or
// one of the standard kinds with a message of our own.
#include <cerrno>
#include <string>

namespace ravelproc {

enum class IoKind {
  Other,
  NotFound,
  PermissionDenied,
  BrokenPipe,
  InvalidData,
  InvalidInput,
  Unsupported,
  TimedOut,
  WouldBlock,
  AlreadyExists,
  NotConnected,
  Interrupted,
  UnexpectedEof,
  WriteZero,
};

struct OsError {
  int code = 0;  // errno; 0 when the error carries a kind and a message of its own
  IoKind kind = IoKind::Other;
  std::string text;

  // The error the system reported in errno (or `code`).
  static OsError from_errno(int code = errno);
  static OsError custom(IoKind kind, std::string text) { return OsError{0, kind, std::move(text)}; }

  std::string message() const;
  friend bool operator==(const OsError&, const OsError&) = default;
};

// The kind that an errno value falls under.
IoKind io_kind_of(int code);

}  // namespace ravelproc
