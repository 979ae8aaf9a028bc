#pragma once
// The home, state and trash directories, the per-session file paths, and the one atomic,
// owner-only file write that every state file goes through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "core/main/home.hpp"

namespace dorv {

// The texts that file work needing the home directory shows (skills, preferences, ...).
inline constexpr const char* kNoHomeText = "could not resolve user home directory";
inline std::string io_error_text(const common::IoError& e) {
  return "io error: " + e.message();
}

namespace state_paths {

// DORV_DAEMON_STATE_DIR when set to a non-empty UTF-8 value, else <home>/.dorv/state.
common::Result<std::filesystem::path, common::IoError> state_dir();
// <home>/.dorv/trash (never taken from DORV_DAEMON_STATE_DIR).
common::Result<std::filesystem::path, common::IoError> trash_dir();

// A name that becomes one path component: refuses separators, "." and "..", NUL and the empty
// text, so a session id can never climb out of its folder.
common::Result<void, common::IoError> check_component(std::string_view name);

common::Result<std::filesystem::path, common::IoError> api_session_json_path(
    const std::filesystem::path& state, std::string_view id);
common::Result<std::filesystem::path, common::IoError> api_session_lock_path(
    const std::filesystem::path& state, std::string_view id);
common::Result<std::filesystem::path, common::IoError> session_log_path(
    const std::filesystem::path& state, std::string_view id);
common::Result<std::filesystem::path, common::IoError> api_session_log_path(
    const std::filesystem::path& state, std::string_view id, std::uint64_t n);
common::Result<std::filesystem::path, common::IoError> session_json_path(
    const std::filesystem::path& state, std::string_view id);
common::Result<std::filesystem::path, common::IoError> session_spec_path(
    const std::filesystem::path& state, std::string_view id);

// Creates the state folder (and missing parents) with owner-only access.
common::Result<void, common::IoError> ensure_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to a temporary sibling ".<name>.<pid>.<nanos>.tmp" created exclusively with
// mode 0600, flushes it and renames it over `target` (common::atomic_file::write: a linked target
// is written through and stays a link; temporaries of killed writers are removed). Readers see
// the old or the new content, never a mixture. Missing folders are made 0700; errors name the
// file. `sync` says whether the write is flushed to the disk before it counts as done.
common::Result<void, common::IoError> write_file_atomic(
    const std::filesystem::path& target, std::string_view bytes,
    common::atomic_file::Sync sync = common::atomic_file::Sync::durable);

// Restricts a written file to its owner: mode 0600 (no group or other bits, whatever the umask or
// the folder gave it), owned by the effective user; checked after the change. A file of another
// owner, a link or a folder is refused.
common::Result<void, common::IoError> protect_owner_only(const std::filesystem::path& path);

// `<dir>/dorv-<uid>`, made 0700 when missing; refused unless it is a real folder of this user that
// nobody else can enter (another user may have made the name first in a shared folder).
common::Result<std::filesystem::path, common::IoError> private_user_subdir(
    const std::filesystem::path& dir);

// The git/gh shim's call log, `<state>/logs/shim/git-gh.jsonl`, and the offset file up to which
// the GC has taken its repositories as hints.
std::filesystem::path shim_log_path(const std::filesystem::path& state_dir);
std::pair<std::filesystem::path, std::filesystem::path> shim_hint_paths(
    const std::filesystem::path& state_dir);

// The temporary sibling's name for a target, pid and nanoseconds part (exposed for tests).
std::string temp_name_for(const std::filesystem::path& target, long pid, long nanos);

}  // namespace state_paths
}  // namespace dorv
