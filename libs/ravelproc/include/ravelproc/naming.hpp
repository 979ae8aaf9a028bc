#pragma once
// Names of the broker side: the service-name and version rules, the quoted form of texts in
// messages, the per-user shared broker endpoint, and daemon endpoint names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace ravelproc::naming {

// The text between double quotes, with \" \\ \n \r \t \0 and \u{hex} for other control
// characters.
std::string quoted(std::string_view text);

struct NameError {
  enum class Kind { InvalidName, PathTooLong, UserIdentity } kind;
  std::string value;   // InvalidName: the offending text; PathTooLong: what was exceeded
  std::string reason;  // InvalidName: why; UserIdentity: the message
  std::size_t length = 0, maximum = 0;
  std::string message() const;
  static NameError invalid(std::string_view value, std::string_view reason) {
    return NameError{Kind::InvalidName, std::string(value), std::string(reason), 0, 0};
  }
};

common::Result<void, NameError> validate_service_name(std::string_view name);
common::Result<void, NameError> validate_version(std::string_view version);
common::Result<void, NameError> validate_user_sid_hash(std::string_view hash);

// A pipe path in its platform forms; here only the Unix socket form is set.
struct PipePath {
  std::optional<std::string> windows;
  std::optional<std::string> unix_socket;
};

// "rvb-v1-<hash>-shared" as a pipe path value.
common::Result<PipePath, NameError> shared_broker_pipe(std::string_view user_sid_hash);
// The calling user's shared broker endpoint as text, or an error text.
common::Result<std::string> shared_broker_pipe_path();
// A pipe path or bare name as the local-socket path a listener binds or a client connects to.
common::Result<std::string, common::IoError> to_local_socket_name(std::string_view name);

struct EndpointNameError {
  enum class Kind { Empty, HasPipePrefix } kind;
  std::string name;
  std::string message() const;
};

}  // namespace ravelproc::naming
