#pragma once
// The one folder maker: mkdir -p where every folder it creates is 0700 whatever the umask (dorv's
// folders hold settings, locks, state and logs that are the user's alone). Folders that already
// exist keep their mode.
#include <expected>
#include <filesystem>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace common {

// What happens to `dir` itself when it exists already.
enum class ExistingDir {
  keep,          // its mode stays as it is
  make_private,  // owned by this user and open to others: set to 0700 (a folder an older release
                 // made with the umask's mode)
};

// Creates `dir` and its missing parents. A failure names the folder it concerns (ENOTDIR when a
// part of the path is a file).
common::Result<void, IoError> create_private_dirs(const std::filesystem::path& dir,
                                                  ExistingDir existing = ExistingDir::keep);

}  // namespace common
