#pragma once
// The operating-system style I/O error of the package: either the errno the system reported, or
// one of the standard kinds with a message of our own.
#include <cerrno>
#include <string>

#include "common/io_error.hpp"

namespace ravelproc {

using IoKind = common::IoKind;
using common::io_kind_of;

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

}  // namespace ravelproc
