/*
 * Decides which service names, versions and user hashes are acceptable and turns accepted names
 * into local socket paths. The validators return the first rule that is broken, together with the
 * offending value. shared_broker_pipe builds the per-user broker name from a validated hash, and
 * to_local_socket_name resolves names supplied by a caller. Both leave the final path and its
 * length limit to host::socket_path and translate its error into their own type.
 */
#include "ravelproc/naming.hpp"
#include "common/error.hpp"

#include "common/quote.hpp"
#include "ravelproc/broker_client.hpp"
#include "ravelproc/host.hpp"

namespace ravelproc::naming {

std::string quoted(std::string_view text) {
  return common::debug_quoted(text);
}

// For PathTooLong, value holds a description of the limit that was exceeded, not the name that was
// too long.
std::string NameError::message() const {
  switch (kind) {
    case Kind::InvalidName:
      return "invalid name " + naming::quoted(value) + ": " + reason;
    case Kind::PathTooLong:
      return "derived path exceeds " + value + " (" + std::to_string(length) + " > " +
             std::to_string(maximum) + ")";
    case Kind::UserIdentity:
      return "failed to read platform user identity: " + reason;
  }
  return {};
}

// Accepts 1 to 64 characters from a-z, 0-9 and '-'. Uppercase gets its own message because it is a
// likely mistake with a specific reason. Dots and slashes are refused too, which manifest file
// names rely on.
common::Result<void, NameError> validate_service_name(std::string_view name) {
  if (name.empty())
    return std::unexpected(NameError::invalid(name, "service name must be at least 1 character"));
  if (name.size() > 64)
    return std::unexpected(NameError::invalid(name, "service name must be 64 characters or fewer"));
  for (char c : name) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) continue;
    if (c >= 'A' && c <= 'Z') {
      return std::unexpected(
          NameError::invalid(name,
                             "uppercase letters are forbidden (case-only collisions with lowercase "
                             "names would silently merge "
                             "under Windows named-pipe semantics)"));
    }
    return std::unexpected(
        NameError::invalid(name, "only lowercase ASCII letters, digits, and '-' allowed"));
  }
  return {};
}

// Accepts MAJOR.MINOR.PATCH with an optional tail after the first '-'. "1.2.3-rc.1" splits into
// core "1.2.3" and tail "rc.1". "1.2.3-rc-1" fails because the tail "rc-1" contains another '-'.
// Leading zeros, as in "01.2.3", are accepted.
common::Result<void, NameError> validate_version(std::string_view version) {
  if (version.empty())
    return std::unexpected(NameError::invalid(version, "version must not be empty"));
  auto dash = version.find('-');
  std::string_view core = version.substr(0, dash);
  // Counting starts at one because n dots separate n + 1 parts: "1.2" gives 2 and is refused. The
  // loop below relies on there being exactly three.
  int parts = 1;
  for (char c : core) parts += c == '.';
  if (parts != 3)
    return std::unexpected(NameError::invalid(version, "version core must be MAJOR.MINOR.PATCH"));
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = core.find('.', start);
    std::string_view part =
        core.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool ok = !part.empty();
    for (char c : part) ok = ok && c >= '0' && c <= '9';
    if (!ok)
      return std::unexpected(
          NameError::invalid(version, "MAJOR/MINOR/PATCH must be non-empty digits"));
    // After the last part end is npos and this wraps to 0, which is harmless because the loop is
    // finished.
    start = end + 1;
  }
  if (dash != std::string_view::npos) {
    std::string_view tail = version.substr(dash + 1);
    if (tail.empty()) {
      return std::unexpected(
          NameError::invalid(version, "pre-release suffix after '-' must not be empty"));
    }
    for (char c : tail) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) {
        return std::unexpected(
            NameError::invalid(version, "pre-release tail allows only [a-z0-9.]"));
      }
    }
  }
  return {};
}

// Demands exactly 16 lowercase hex digits, so one user cannot end up with two names that differ
// only in case.
common::Result<void, NameError> validate_user_sid_hash(std::string_view hash) {
  if (hash.size() != 16)
    return std::unexpected(
        NameError::invalid(hash, "user_sid_hash must be exactly 16 hex characters"));
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::unexpected(NameError::invalid(hash, "user_sid_hash must be lowercase hex"));
    }
  }
  return {};
}

// The hash is validated first because it becomes part of a file name, as in
// "rvb-v1-0123456789abcdef-shared". The Windows form stays empty here; only the Unix socket path
// is filled in.
common::Result<PipePath, NameError> shared_broker_pipe(std::string_view user_sid_hash) {
  if (auto v = validate_user_sid_hash(user_sid_hash); !v) return std::unexpected(v.error());
  std::string name = "rvb-v1-" + std::string(user_sid_hash) + "-shared";
  auto sock = host::socket_path(name);
  if (!sock) {
    return std::unexpected(NameError{NameError::Kind::PathTooLong,
                                     sock.error().what,
                                     {},
                                     sock.error().length,
                                     sock.error().maximum});
  }
  return PipePath{std::nullopt, *sock};
}

// Wraps the lookup for the current user and flattens each failure into plain text, for callers
// that need only a string.
common::Result<std::string> shared_broker_pipe_path() {
  auto hash = broker::user_sid_hash();
  if (!hash)
    return common::fail("failed to read platform user identity: " + hash.error().message());
  auto p = shared_broker_pipe(*hash);
  if (!p) return common::fail(p.error().message());
  if (p->windows) return *p->windows;
  if (p->unix_socket) return *p->unix_socket;
  return common::fail(std::string("pipe path has no platform form"));
}

// Takes a Windows-style pipe name, an absolute path or a bare name. The pipe prefix is removed
// first, so a prefixed "abc" and a plain "abc" resolve to the same socket. An absolute path is
// returned unchanged, while a bare name is placed by host::socket_path.
common::Result<std::string, common::IoError> to_local_socket_name(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix)
    name.remove_prefix(kPrefix.size());
  if (!name.empty() && name.front() == '/') {
    // A Linux socket address holds 108 bytes including the terminating null, which leaves 107 for
    // the path.
    if (name.size() > 107) {
      return std::unexpected(common::IoError::custom(
          common::IoKind::Other, "to_ns_name: socket path is longer than 107 bytes"));
    }
    return std::string(name);
  }
  // With absolute paths already handled, a remaining slash, "." or ".." would point outside the
  // socket directory or at a directory itself.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(common::IoError::custom(
        common::IoKind::Other, "to_ns_name: invalid local socket name " + naming::quoted(name)));
  }
  auto p = host::socket_path(name);
  if (!p) {
    return std::unexpected(common::IoError::custom(
        common::IoKind::Other, "to_ns_name: socket path exceeds " + p.error().what + " (" +
                                   std::to_string(p.error().length) + " > " +
                                   std::to_string(p.error().maximum) + ")"));
  }
  return *p;
}

std::string EndpointNameError::message() const {
  if (kind == Kind::Empty) return "endpoint name must not be empty";
  return "windows pipe name must be bare (no \\\\.\\pipe\\ prefix), got " + naming::quoted(name) +
         ": \\\n         ravelproc prepends the prefix when resolving the endpoint";
}

}  // namespace ravelproc::naming
