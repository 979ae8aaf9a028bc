/*
 * Deletes trees through directory descriptors, so each step acts on a name inside an already
 * opened folder and a path changed elsewhere cannot redirect it. remove_tree_at is the recursive
 * core: remove_tree calls it for a plain path, remove_tree_beneath after walking down from a root
 * and renaming the entry aside, and resume_interrupted_removals for entries left under that aside
 * name. Failures travel through a visitor while the work goes on, and DeleteFailures condenses
 * them into one message.
 */
#include "core/rm_tool/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <vector>

namespace dorv::rm_tool {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before another call can overwrite it.
std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// Opens a real directory (never a link) below `dir_fd`, granting the owner access first when the
// folder was made read-only or unreadable.
int open_dir_at(int dir_fd, const char* name) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
  // O_PATH needs no read permission on the folder itself, so it succeeds where the first open was
  // denied and pins the folder whose mode is changed.
  int path_fd = ::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return -1;
  struct stat st {};
  if (::fstat(path_fd, &st) == 0) {
    // fchmod needs a real descriptor; /proc/self/fd gives one for an O_PATH handle.
    std::string proc = fmt::format("/proc/self/fd/{}", path_fd);
    ::chmod(proc.c_str(), (st.st_mode & 07777) | S_IRWXU);
  }
  ::close(path_fd);
  // If the mode could not be changed, this open fails again and its errno is what the caller
  // reports.
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Collects all names before the caller changes anything, so deleting entries cannot disturb the
// reading. A failure gives an empty list.
std::vector<std::string> list_names(int fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the stream gets a copy and `fd` stays usable.
  // The copy shares its read position with `fd`, so a second listing of the same descriptor would
  // start where this one ended.
  int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

void clear_readonly_at(int dir_fd, const char* name) {
  struct stat st {};
  // Links must be turned away here, since the fchmodat below would follow them and change the
  // target.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
  if (!S_ISDIR(st.st_mode)) {
    // A file of mode 0444 becomes 0644; the other bits stay as they were.
    if ((st.st_mode & S_IWUSR) == 0) ::fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IWUSR, 0);
    return;
  }
  int fd = open_dir_at(dir_fd, name);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  for (const auto& child : list_names(fd)) clear_readonly_at(fd, child.c_str());
  ::close(fd);
}

}  // namespace

void record_delete_failure(DeleteFailures& record, const fs::path& path,
                           const std::error_code& error) {
  ++record.failures;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    ++record.permission_denied;
  // Only the first failure keeps its path and error; later ones just raise the counts.
  if (!record.first_path) {
    record.first_path = path;
    record.first_error = error;
  }
}

std::optional<std::string> format_delete_failure_summary(const DeleteFailures& record) {
  if (record.failures == 0 || !record.first_path) return std::nullopt;
  std::string text = fmt::format("could not delete {}: {}", record.first_path->string(),
                                 record.first_error.message());
  // The first path is already named, so 3 failures read "(and 2 other path(s))".
  if (record.failures > 1) text += fmt::format(" (and {} other path(s))", record.failures - 1);
  if (record.permission_denied == record.failures)
    text +=
        "; permission denied: the files may belong to another user (check their owner with "
        "`ls -l`)";
  return text;
}

void clear_readonly_tree(const fs::path& path) {
  // A bare name such as "build" has no parent part and is looked up in the current folder.
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dir_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  clear_readonly_at(dir_fd, path.filename().c_str());
  ::close(dir_fd);
}

// `name` and `dir_fd` select what is removed, while `shown` is used only in reports, so the two
// may differ.
void remove_tree_at(int dir_fd, const std::string& name, const fs::path& shown,
                    const FailureVisitor& visitor) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that vanished in the meantime counts as removed, here and at the unlink calls
    // below.
    if (errno != ENOENT) visitor(shown, last_error());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) visitor(shown, last_error());
    return;
  }
  int fd = open_dir_at(dir_fd, name.c_str());
  if (fd < 0) {
    visitor(shown, last_error());
    return;
  }
  // Entries of a folder without the owner's write bit cannot be unlinked.
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  // Each level holds its folder open while its children are removed, so nesting depth costs one
  // descriptor per level.
  for (const auto& child : list_names(fd)) remove_tree_at(fd, child, shown / child, visitor);
  ::close(fd);
  // A folder that still holds something fails here as well: one stuck file in a/b is reported as
  // the file, then a/b, then a, which makes 3 failures.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    visitor(shown, last_error());
}

void remove_tree(const fs::path& path, const FailureVisitor& visitor) {
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = path.filename().string();
  // These names do not denote an entry that can be unlinked from its parent. "dir/" lands here
  // too, because its file name is empty.
  if (name.empty() || name == "." || name == "..") {
    visitor(path, std::make_error_code(std::errc::invalid_argument));
    return;
  }
  int dir_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno != ENOENT) visitor(path, last_error());
    return;
  }
  remove_tree_at(dir_fd, name, path, visitor);
  ::close(dir_fd);
}

common::Result<std::vector<std::string>> steps_beneath(const fs::path& root, const fs::path& path) {
  fs::path r = root.lexically_normal();
  fs::path p = path.lexically_normal();
  if (!r.is_absolute() || !p.is_absolute())
    return common::fail(
        fmt::format("refusing removal of {}: not an absolute path", path.string()));
  auto ri = r.begin();
  auto pi = p.begin();
  // Whole components are compared, so /r/sx is not below /r/s. A trailing slash on the root yields
  // an empty last component, which ends the loop.
  for (; ri != r.end() && !ri->empty(); ++ri, ++pi)
    if (pi == p.end() || *pi != *ri)
      return common::fail(
          fmt::format("refusing removal of {}: outside {}", path.string(), root.string()));
  std::vector<std::string> parts;
  // What remains is the way down: root /r/s and path /r/s/a/../b normalise to the single step "b".
  for (; pi != p.end(); ++pi) {
    if (pi->empty() || *pi == ".") continue;
    if (*pi == "..")
      return common::fail(
          fmt::format("refusing removal of {}: outside {}", path.string(), root.string()));
    parts.push_back(pi->string());
  }
  if (parts.empty())
    return common::fail(fmt::format("refusing removal of {}: it is the root {} itself",
                                       path.string(), root.string()));
  return parts;
}

common::Result<void> remove_tree_beneath(const fs::path& root, const fs::path& path) {
  fs::path r = root.lexically_normal();
  fs::path p = path.lexically_normal();
  // Runs before anything is opened, and guarantees at least one step, which parts.back() below
  // relies on.
  auto parts = DORV_TRY(steps_beneath(root, path));
  int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return common::fail(
        fmt::format("cannot open {}: {}", root.string(), last_error().message()));
  }
  // Stops before the last step, so `fd` ends as the folder that holds the entry: for a, b, c it
  // opens a and b.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    if (next < 0) {
      if (err == ENOENT) return {};
      return common::fail(fmt::format("refusing removal of {}: {} is not a plain folder ({})",
                                         path.string(), parts[i],
                                         std::error_code(err, std::generic_category()).message()));
    }
    fd = next;
  }
  DeleteFailures failures;
  const auto record = [&](const fs::path& f, const std::error_code& e) {
    record_delete_failure(failures, f, e);
  };
  // The entry is first renamed aside in its own folder, so an interruption (a kill) never leaves
  // it half-emptied under its own name; what is aside is finished by the next removal or sweep.
  const std::string aside = std::string(kRemovingPrefix) + parts.back();
  struct stat st {};
  // Leftovers of an earlier interrupted removal go first, because a folder cannot be renamed onto
  // one that is not empty. If they cannot be cleared, the rename fails and the entry is removed in
  // place.
  if (::fstatat(fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    remove_tree_at(fd, aside, p.parent_path() / aside, record);
  if (::renameat(fd, parts.back().c_str(), fd, aside.c_str()) == 0) {
    remove_tree_at(fd, aside, p, record);  // failures are told by the entry's own name
    // What could not be removed goes back under its own name, where its owner looks for it.
    if (::fstatat(fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      (void)::renameat(fd, aside.c_str(), fd, parts.back().c_str());
  } else if (errno != ENOENT) {
    remove_tree_at(fd, parts.back(), p, record);  // a mount point or a busy name stays put
  }
  bool left = ::fstatat(fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
              ::fstatat(fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(fd);
  if (auto summary = format_delete_failure_summary(failures)) return common::fail(*summary);
  // Reached when no step failed yet one of the two names exists, for instance because something
  // recreated the entry meanwhile.
  if (left)
    return common::fail(fmt::format("could not delete {}: it is still there", p.string()));
  return {};
}

std::uint64_t resume_interrupted_removals(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  if (int list_fd = ::dup(fd); list_fd >= 0) {
    if (DIR* d = ::fdopendir(list_fd)) {
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // The bare prefix is skipped, as it carries no entry name.
        if (name.starts_with(kRemovingPrefix) && name.size() > kRemovingPrefix.size())
          names.emplace_back(name);
      }
      ::closedir(d);
    } else {
      ::close(list_fd);
    }
  }
  std::uint64_t finished = 0;
  for (const auto& name : names) {
    DeleteFailures failures;
    remove_tree_at(fd, name, root / name, [&](const fs::path& f, const std::error_code& e) {
      record_delete_failure(failures, f, e);
    });
    // Entries with a failure are not counted; what remains keeps its prefix and is found again by
    // the next call.
    if (failures.failures == 0) ++finished;
  }
  ::close(fd);
  return finished;
}

}  // namespace dorv::rm_tool
