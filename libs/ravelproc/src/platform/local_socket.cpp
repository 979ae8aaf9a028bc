#include "platform/local_socket.hpp"
#include "common/error.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ravelproc::platform {

namespace {

common::Result<void, OsError> check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(OsError::from_errno());
  if (cred.uid != ::geteuid()) {
    return std::unexpected(
        OsError::custom(IoKind::PermissionDenied, "local socket peer runs as another user"));
  }
  return {};
}

common::Result<sockaddr_un, OsError> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(OsError::custom(IoKind::InvalidInput, "local socket path is too long"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Whether a server answers on `path`. The probe does not block: a full backlog (EAGAIN) is a
// live server too.
bool socket_is_live(const std::string& path) {
  auto addr = address_of(path);
  if (!addr) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

common::Result<Fd, OsError> connect_local(const std::string& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(OsError::from_errno());
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno());
  }
  if (auto c = check_peer(fd.get()); !c) return std::unexpected(c.error());
  return fd;
}

common::Result<Fd, OsError> listen_local(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(OsError::custom(IoKind::AlreadyExists,
                                             "a file that is not a socket is in the way: " + path));
    }
    // A socket someone still listens on is theirs: taking its name would cut every later client
    // off from it. Only a socket nobody answers (left by a killed server) is replaced.
    if (socket_is_live(path)) {
      return std::unexpected(OsError::custom(
          IoKind::AlreadyExists, "another server is listening on the local socket: " + path));
    }
    ::unlink(path.c_str());
  }
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(OsError::from_errno());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(OsError::from_errno());
  }
  // Only the owner may connect: a socket left with the umask's mode would admit other users.
  if (::chmod(path.c_str(), 0600) != 0) {
    auto e = OsError::from_errno();
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  if (::listen(fd.get(), 64) != 0) return std::unexpected(OsError::from_errno());
  return fd;
}

common::Result<Fd, OsError> accept_local(int listener) {
  while (true) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno());
    }
    Fd fd(c);
    if (auto ok = check_peer(c); !ok) return std::unexpected(ok.error());
    return fd;
  }
}

}  // namespace ravelproc::platform
