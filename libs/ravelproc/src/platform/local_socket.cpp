/*
 * Connects to, listens on and accepts Unix stream sockets by path, and hands out a connection only
 * when its peer runs under this process's effective user id. connect_local and accept_local both
 * finish with check_peer, so the rule holds on either side. listen_local first settles what
 * already sits at the path, then binds, narrows the mode and listens, in that order. Errors come
 * back as IoError values.
 */
#include "platform/local_socket.hpp"
#include "common/error.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ravelproc::platform {

namespace {

// The credentials come from the kernel, which recorded them when the peer called connect or
// listen, and not from anything the peer sends.
common::Result<void, common::IoError> check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(common::IoError::os_error());
  if (cred.uid != ::geteuid()) {
    return std::unexpected(common::IoError::custom(common::IoKind::PermissionDenied,
                                                   "local socket peer runs as another user"));
  }
  return {};
}

common::Result<sockaddr_un, common::IoError> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero: with Linux's 108-byte sun_path, 107 bytes fit
  // and 108 are refused. The zero itself comes from the value-initialised addr.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidInput, "local socket path is too long"));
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

common::Result<Fd, common::IoError> connect_local(const std::string& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(common::IoError::os_error());
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINTR) return std::unexpected(common::IoError::os_error());
  }
  if (auto c = check_peer(fd.get()); !c) return std::unexpected(c.error());
  return fd;
}

common::Result<Fd, common::IoError> listen_local(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as something in the way even if it
  // points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(common::IoError::custom(
          common::IoKind::AlreadyExists, "a file that is not a socket is in the way: " + path));
    }
    // A socket someone still listens on is theirs: taking its name would cut every later client
    // off from it. Only a socket nobody answers (left by a killed server) is replaced.
    if (socket_is_live(path)) {
      return std::unexpected(
          common::IoError::custom(common::IoKind::AlreadyExists,
                                  "another server is listening on the local socket: " + path));
    }
    ::unlink(path.c_str());
  }
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(common::IoError::os_error());
  // bind creates the file and fails if the name exists, so a name that reappeared since the check
  // above is reported and not overwritten.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(common::IoError::os_error());
  }
  // Only the owner may connect: a socket left with the umask's mode would admit other users.
  if (::chmod(path.c_str(), 0600) != 0) {
    auto e = common::IoError::os_error();
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  // Clients are refused until listen has run, so nobody can connect in the moment before chmod
  // narrowed the mode.
  if (::listen(fd.get(), 64) != 0) return std::unexpected(common::IoError::os_error());
  return fd;
}

common::Result<Fd, common::IoError> accept_local(int listener) {
  while (true) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::os_error());
    }
    Fd fd(c);
    // A peer of another user ends this call with PermissionDenied instead of a wait for the next
    // client, so a server loop must tell that error from a failed listener.
    if (auto ok = check_peer(c); !ok) return std::unexpected(ok.error());
    return fd;
  }
}

}  // namespace ravelproc::platform
