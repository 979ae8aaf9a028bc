#pragma once
// Local sockets (the named pipes of other platforms): Unix stream sockets whose peers must run
// as this user (SO_PEERCRED).
#include <expected>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "ravelproc/fd.hpp"

namespace ravelproc::platform {

common::Result<Fd, common::IoError> connect_local(const std::string& path);
// Binds and listens at `path` (mode 0600), replacing a stale socket left by an earlier run; a
// socket another server still answers on is refused (AlreadyExists).
common::Result<Fd, common::IoError> listen_local(const std::string& path);
common::Result<Fd, common::IoError> accept_local(int listener);

}  // namespace ravelproc::platform
