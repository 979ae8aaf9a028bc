#pragma once
// Local sockets (the named pipes of other platforms): Unix stream sockets whose peers must run
// as this user (SO_PEERCRED).
#include <expected>
#include <string>
#include "common/error.hpp"

#include "ravelproc/fd.hpp"
#include "ravelproc/io_error.hpp"

namespace ravelproc::platform {

common::Result<Fd, OsError> connect_local(const std::string& path);
// Binds and listens at `path` (mode 0600), replacing a stale socket left by an earlier run; a
// socket another server still answers on is refused (AlreadyExists).
common::Result<Fd, OsError> listen_local(const std::string& path);
common::Result<Fd, OsError> accept_local(int listener);

}  // namespace ravelproc::platform
