/*
 * Builds the paths under the state directory and creates, writes and restricts the files and
 * folders there. The path functions touch no disk: they check the id as a single component and
 * join it to the caller's state path, so folders appear only when write_file_atomic or
 * ensure_private_dir makes them. The two permission functions at the end check ownership and mode
 * themselves and refuse what does not fit. Failures come back as IoError values with an errno code
 * and a text.
 */
#include "core/state_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/home.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"

namespace dorv {

namespace {

common::IoError errno_error(int e, std::string text = {}) {
  return common::IoError::from_errno(e, std::move(text));
}

// For failures that have no errno of their own; callers see EINVAL and the text.
common::IoError other(std::string text) {
  return common::IoError::from_errno(EINVAL, std::move(text));
}

}  // namespace

namespace state_paths {

// A value that is not valid UTF-8 is passed over without an error, and the home directory is used.
// A relative value is returned as given.
common::Result<std::filesystem::path, common::IoError> state_dir() {
  // An empty value counts as unset: it would put state files in the working directory.
  if (auto v = common::env::get_nonempty("DORV_DAEMON_STATE_DIR"); v && common::utf8::valid(*v))
    return std::filesystem::path(*v);
  auto home = main::home_dir();
  if (!home) return std::unexpected(other("no home directory; cannot resolve dorv state dir"));
  return *home / ".dorv" / "state";
}

common::Result<std::filesystem::path, common::IoError> trash_dir() {
  auto home = main::home_dir();
  if (!home) return std::unexpected(other("no home directory; cannot resolve dorv trash dir"));
  return *home / ".dorv" / "trash";
}

common::Result<void, common::IoError> check_component(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it. Dots are refused only as the whole name, so "a..b" passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected(other("invalid name for a state file: `" + std::string(name) + "`"));
  return {};
}

namespace {
// Only id is checked, because dirs and ext are literals in the callers below. The extension is
// appended, not replaced, so id "a.b" with ".json" gives "a.b.json".
common::Result<std::filesystem::path, common::IoError> under(
    const std::filesystem::path& state, std::initializer_list<const char*> dirs,
    std::string_view id, std::string_view ext) {
  if (auto ok = check_component(id); !ok) return std::unexpected(ok.error());
  std::filesystem::path p = state;
  for (const char* d : dirs) p /= d;
  return p / (std::string(id) + std::string(ext));
}
}  // namespace

common::Result<std::filesystem::path, common::IoError> api_session_json_path(
    const std::filesystem::path& state, std::string_view id) {
  return under(state, {"api-sessions"}, id, ".json");
}
// Same folder and id as the JSON file, differing only in extension: "s1" gives
// api-sessions/s1.lock beside api-sessions/s1.json.
common::Result<std::filesystem::path, common::IoError> api_session_lock_path(
    const std::filesystem::path& state, std::string_view id) {
  return under(state, {"api-sessions"}, id, ".lock");
}
common::Result<std::filesystem::path, common::IoError> session_log_path(
    const std::filesystem::path& state, std::string_view id) {
  return under(state, {"logs"}, id, ".log");
}
common::Result<std::filesystem::path, common::IoError> api_session_log_path(
    const std::filesystem::path& state, std::string_view id, std::uint64_t n) {
  // Checked here directly because the id becomes a folder, which under() does not build: id "s1"
  // and n 3 give logs/api/s1/3.jsonl.
  if (auto ok = check_component(id); !ok) return std::unexpected(ok.error());
  return state / "logs" / "api" / std::string(id) / (std::to_string(n) + ".jsonl");
}
common::Result<std::filesystem::path, common::IoError> session_json_path(
    const std::filesystem::path& state, std::string_view id) {
  return under(state, {"sessions"}, id, ".json");
}
// Sessions and specs share the id and the ".json" extension, so only the folder keeps the two
// files apart.
common::Result<std::filesystem::path, common::IoError> session_spec_path(
    const std::filesystem::path& state, std::string_view id) {
  return under(state, {"specs"}, id, ".json");
}

common::Result<void, common::IoError> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = common::create_private_dirs(dir); !made) return std::unexpected(made.error());
  return {};
}

std::string temp_name_for(const std::filesystem::path& target, long pid, long nanos) {
  return common::atomic_file::temp_name(target, pid, nanos);
}

common::Result<void, common::IoError> write_file_atomic(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        common::atomic_file::Sync sync) {
  // The parent must exist first, since the temporary file is created beside the target.
  if (auto made = common::create_private_dirs(target.parent_path()); !made)
    return std::unexpected(made.error());
  if (auto w = common::atomic_file::write(target, bytes, 0600, sync); !w)
    return std::unexpected(
        errno_error(w.error().error == 0 ? EIO : w.error().error, w.error().message()));
  return {};
}

}  // namespace state_paths
}  // namespace dorv

namespace dorv::state_paths {

common::Result<void, common::IoError> protect_owner_only(const std::filesystem::path& path) {
  // All checks and the mode change go through this one descriptor, so they concern the same file
  // even if the path is replaced meanwhile. O_NOFOLLOW refuses a link as the last component, and
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(common::IoError::from_errno(
        errno, "could not protect " + path.string() + ": " + std::strerror(errno)));
  struct stat st {};
  // Callers build the text from errno before the close here can change it. The code is EPERM for
  // each of these failures; the actual cause is only in the text.
  auto fail = [&](std::string why) {
    ::close(fd);
    return std::unexpected(
        common::IoError::from_errno(EPERM, "could not protect " + path.string() + ": " + why));
  };
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("owned by another user");
  if (::fchmod(fd, 0600) != 0) return fail(std::strerror(errno));
  // Reads the mode back, since a file system may accept fchmod without applying it. The mask 07777
  // also covers the setuid, setgid and sticky bits.
  if (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0600) return fail("mode did not stay 0600");
  ::close(fd);
  return {};
}

common::Result<std::filesystem::path, common::IoError> private_user_subdir(
    const std::filesystem::path& dir) {
  auto own = dir / ("dorv-" + std::to_string(::geteuid()));
  // An existing name is accepted only for now; the checks below decide whether it can be used.
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(common::IoError::from_errno(errno, "cannot create " + own.string()));
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(own.c_str(), &st) != 0)
    return std::unexpected(common::IoError::from_errno(errno, "cannot read " + own.string()));
  // Any group or other bit refuses the folder: 0755 & 077 leaves 055, while 0700 leaves 0. An
  // existing folder with a wider mode is not tightened.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        common::IoError::from_errno(EPERM, own.string() + " is not a private folder of this user"));
  return own;
}

std::filesystem::path shim_log_path(const std::filesystem::path& state_dir) {
  return state_dir / "logs" / "shim" / "git-gh.jsonl";
}

std::pair<std::filesystem::path, std::filesystem::path> shim_hint_paths(
    const std::filesystem::path& state_dir) {
  // Log first, offset file second; both have the same type, so callers must keep to this order.
  return {shim_log_path(state_dir), state_dir / "gc" / "shim-hints.offset"};
}

}  // namespace dorv::state_paths
