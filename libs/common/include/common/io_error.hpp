#pragma once
// The one I/O error of the system and the one errno mapping. An `IoError` says what kind of failure
// it is (what callers branch on), the errno when the system reported one, the text (the system's
// own when empty), the file or folder it concerns, and the failure beneath it, which the HTTP
// classifiers walk.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// The name of an errno value's failure as stored records give it: the kind's name, or a finer one
// for a failure the kinds file under Other ("StorageFull", "NotADirectory", ...);
// "Uncategorized" for an errno outside the map.
std::string_view errno_kind_name(int code);

struct IoError {
  IoKind kind = IoKind::Other;
  int code = 0;                // the errno when the system reported the failure, else 0
  std::string text;            // empty: the system's text for `code`
  std::filesystem::path path;  // the file or folder concerned, when there is one
  std::shared_ptr<const IoError> cause;

  // The failure the system reported: the errno's kind and text.
  static IoError from_errno(int code = errno);
  // The failure the system reported, told in a text of our own.
  static IoError from_errno(int code, std::string text);
  // The failure the system reported, with its number: "No such file or directory (os error 2)".
  static IoError os_error(int code = errno);
  // A failure of a kind without an errno.
  static IoError custom(IoKind kind, std::string text);
  // ... and the failure beneath it.
  static IoError custom(IoKind kind, std::string text, IoError cause);
  // A failure on one file or folder; its message is "<path>: <detail or the system's text>".
  static IoError for_path(std::filesystem::path path, int code, std::string detail = {});

  std::string message() const;
  bool interrupted() const { return kind == IoKind::Interrupted; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace common
