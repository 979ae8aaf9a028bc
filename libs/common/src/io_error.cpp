/*
 * Turns errno values into IoError objects and errors back into text. Factories that take a code
 * look its kind up in one table, so kind and code cannot disagree, while the custom ones take the
 * kind from the caller and store code 0. Each fills the same five members in order: kind, code,
 * text, path, cause. The readable message is put together only when message() is called.
 */
#include "common/io_error.hpp"

#include <cstring>
#include <utility>

namespace common {

namespace {

// The one errno map: the kind callers branch on, and the name a stored failure records. Names
// finer than the kinds (a full disk, a folder where a file was expected) fall under Other.
struct ErrnoKind {
  int code;
  IoKind kind;
  // Views a string literal, so a name handed out stays valid for the whole run.
  std::string_view name;
};

// Names are not unique: EACCES and EPERM share one, as do ENOSYS and EOPNOTSUPP, so a stored name
// cannot be turned back into its exact code.
constexpr ErrnoKind kErrnoKinds[] = {
    {ENOENT, IoKind::NotFound, "NotFound"},
    {EACCES, IoKind::PermissionDenied, "PermissionDenied"},
    {EPERM, IoKind::PermissionDenied, "PermissionDenied"},
    {ECONNREFUSED, IoKind::ConnectionRefused, "ConnectionRefused"},
    {ECONNRESET, IoKind::ConnectionReset, "ConnectionReset"},
    {EHOSTUNREACH, IoKind::HostUnreachable, "HostUnreachable"},
    {ENETUNREACH, IoKind::NetworkUnreachable, "NetworkUnreachable"},
    {ECONNABORTED, IoKind::ConnectionAborted, "ConnectionAborted"},
    {ENOTCONN, IoKind::NotConnected, "NotConnected"},
    {EADDRINUSE, IoKind::Other, "AddrInUse"},
    {EADDRNOTAVAIL, IoKind::AddrNotAvailable, "AddrNotAvailable"},
    {ENETDOWN, IoKind::Other, "NetworkDown"},
    {EPIPE, IoKind::BrokenPipe, "BrokenPipe"},
    {EEXIST, IoKind::AlreadyExists, "AlreadyExists"},
    {EAGAIN, IoKind::WouldBlock, "WouldBlock"},
    {ENOTDIR, IoKind::Other, "NotADirectory"},
    {EISDIR, IoKind::Other, "IsADirectory"},
    {ENOTEMPTY, IoKind::Other, "DirectoryNotEmpty"},
    {EROFS, IoKind::Other, "ReadOnlyFilesystem"},
    {ELOOP, IoKind::Other, "FilesystemLoop"},
    {ESTALE, IoKind::Other, "StaleNetworkFileHandle"},
    {EINVAL, IoKind::InvalidInput, "InvalidInput"},
    {ETIMEDOUT, IoKind::TimedOut, "TimedOut"},
    {ENOSPC, IoKind::Other, "StorageFull"},
    {ESPIPE, IoKind::Other, "NotSeekable"},
    {EDQUOT, IoKind::Other, "QuotaExceeded"},
    {EFBIG, IoKind::Other, "FileTooLarge"},
    {EBUSY, IoKind::ResourceBusy, "ResourceBusy"},
    {ETXTBSY, IoKind::Other, "ExecutableFileBusy"},
    {EDEADLK, IoKind::Other, "Deadlock"},
    {EXDEV, IoKind::Other, "CrossesDevices"},
    {EMLINK, IoKind::Other, "TooManyLinks"},
    {ENAMETOOLONG, IoKind::Other, "InvalidFilename"},
    {E2BIG, IoKind::Other, "ArgumentListTooLong"},
    {EINTR, IoKind::Interrupted, "Interrupted"},
    {ENOSYS, IoKind::Unsupported, "Unsupported"},
    {EOPNOTSUPP, IoKind::Unsupported, "Unsupported"},
    {ENOMEM, IoKind::Other, "OutOfMemory"},
    {EINPROGRESS, IoKind::Other, "InProgress"},
};

// Scans in table order and gives null for an unlisted code, 0 included; both callers supply their
// own fallback.
const ErrnoKind* find_errno(int code) {
  for (const ErrnoKind& e : kErrnoKinds)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

// Other covers listed codes without a finer kind as well as unlisted ones. The name tells them
// apart: ENOSPC gives StorageFull, an unlisted code Uncategorized.
IoKind io_kind_of(int code) {
  const ErrnoKind* e = find_errno(code);
  return e ? e->kind : IoKind::Other;
}

std::string_view errno_kind_name(int code) {
  const ErrnoKind* e = find_errno(code);
  return e ? e->name : "Uncategorized";
}

// Leaves the text empty, which makes message() ask strerror for the words.
IoError IoError::from_errno(int code) {
  return IoError{io_kind_of(code), code, {}, {}, {}};
}

IoError IoError::from_errno(int code, std::string text) {
  return IoError{io_kind_of(code), code, std::move(text), {}, {}};
}

// Fixes the wording now, number included, so message() returns it as stored instead of calling
// strerror later.
IoError IoError::os_error(int code) {
  return from_errno(code,
                    std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

IoError IoError::custom(IoKind kind, std::string text) {
  return IoError{kind, 0, std::move(text), {}, {}};
}

// The cause goes to the heap because an IoError cannot contain another by value. message() does
// not mention it.
IoError IoError::custom(IoKind kind, std::string text, IoError cause) {
  return IoError{kind, 0, std::move(text), {}, std::make_shared<const IoError>(std::move(cause))};
}

IoError IoError::for_path(std::filesystem::path path, int code, std::string detail) {
  return IoError{io_kind_of(code), code, std::move(detail), std::move(path), {}};
}

// Stored text wins over the system's: a path /a with ENOENT and no detail reads "/a: " plus the
// strerror words, with a detail "/a: " plus that detail.
std::string IoError::message() const {
  // Without an errno there is no system text to fall back on.
  std::string said = text.empty() && code != 0 ? std::string(std::strerror(code)) : text;
  return path.empty() ? said : path.string() + ": " + said;
}

}  // namespace common
