#include "common/private_dir.hpp"
#include "common/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

common::Result<void, IoError> create_private_dirs(const std::filesystem::path& dir,
                                                  ExistingDir existing) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (existing == ExistingDir::make_private && st.st_uid == ::geteuid() &&
          (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(IoError::for_path(dir, errno));
      return {};
    }
    return std::unexpected(IoError::for_path(dir, ENOTDIR));
  }
  // ENOTDIR: some parent is a file; the walk up names it.
  if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(IoError::for_path(dir, errno));
  const auto parent = dir.parent_path();
  if (parent != dir) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may have made it in between; that folder is as good as ours.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::for_path(dir, errno));
  }
  // mkdir applies the umask, which may take the owner's own bits away: set the mode outright.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(IoError::for_path(dir, errno));
  return {};
}

}  // namespace common
