#pragma once
// Operating-system style I/O errors: a kind, the message, the OS error code when the system
// reported one, and an optional cause so that classifiers can walk the chain.
#include <expected>
#include <memory>
#include <string>

#include "common/io_error.hpp"

#include "common/error.hpp"

namespace vantor_api {

using IoErrorKind = common::IoKind;

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  int os_code = 0;  // errno when the system reported the failure, else 0
  std::shared_ptr<const IoError> cause;

  IoError() = default;
  IoError(IoErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
  IoError(IoErrorKind k, std::string t, IoError c)
      : kind(k), text(std::move(t)), cause(std::make_shared<const IoError>(std::move(c))) {}

  // From errno: the kind follows the platform's mapping, the text is strerror's.
  static IoError from_errno(int err);
  // From errno with context put in front of the system's text ("context: No such file").
  static IoError from_errno(int err, std::string_view context);

  std::string message() const { return text; }
};

inline IoErrorKind kind_from_errno(int err) {
  return common::io_kind_of(err);
}

template <class T>
using IoResult = common::Result<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string text) {
  return std::unexpected(IoError(kind, std::move(text)));
}

}  // namespace vantor_api
