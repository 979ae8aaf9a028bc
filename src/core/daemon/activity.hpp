#pragma once
// Trash moves: one file or folder goes into a freshly created folder of its own under a trash
// root, by a rename on one volume, or, when the caller allows it, by a whole copy that is made
// durable before the source is removed. A failed move leaves the source where it was and no
// unique folder behind.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/error.hpp"

namespace dorv::daemon::activity {

struct TrashMove {
  std::string source;               // the absolute source as text
  std::filesystem::path trash_dir;  // the unique folder that was created
  std::filesystem::path dest;       // trash_dir / the source's final name
  bool copied = false;              // true when the item was copied rather than renamed
  // After a copy: what the source held that was not copied as it now is (written, swapped in or
  // changed while the copy ran). It stays in place, never deleted unseen.
  std::vector<std::filesystem::path> left_in_place;
};

struct TrashMoveError {
  enum class Kind : std::uint8_t { NoBaseName, Io, CrossVolume };
  Kind kind = Kind::Io;
  std::filesystem::path path;                // NoBaseName, Io
  std::string op;                            // Io: the step that failed
  std::error_code error;                     // Io
  std::string error_text;                    // Io: replaces the system text when set
  std::filesystem::path source, trash_root;  // CrossVolume
  std::string source_volume, trash_volume;   // CrossVolume
  std::string message() const;
};

// The registry insert that makes the GC track a trash folder (kind "trash").
struct CreatedPathRecord {
  std::string kind;
  std::string path;
  std::optional<std::string> repo_root, branch, agent_id;
  std::uint64_t created_unix = 0;
};

common::Result<TrashMove, TrashMoveError> move_to_unique_trash_dir(
    const std::filesystem::path& source, const std::filesystem::path& trash_root, bool allow_copy);

// The same for the entry `name` of the open directory `parent_fd`, whose absolute path is
// `parent`: the caller has already checked where that directory lies, and the move works on the
// descriptor so a concurrent swap of a path component cannot redirect it.
common::Result<TrashMove, TrashMoveError> move_entry_to_unique_trash_dir(
    int parent_fd, const std::filesystem::path& parent, const std::string& name,
    const std::filesystem::path& trash_root, bool allow_copy);

CreatedPathRecord new_trash_insert_op(const TrashMove& move,
                                      std::optional<std::uint64_t> created_unix);

// Volume keys come from Windows path prefixes (drive letters, UNC shares); a POSIX path has none.
std::optional<std::string> volume_key(const std::filesystem::path& path);
bool on_different_volumes(const std::filesystem::path& a, const std::filesystem::path& b);
std::string volume_label(const std::filesystem::path& path);

// "20250314T093005Z" for the given seconds since the Unix epoch (UTC).
std::string utc_stamp(std::uint64_t unix_seconds);
// The six hexadecimal digits of one attempt: SplitMix64 of the mixed seed, low 24 bits.
std::string unique_suffix(std::uint32_t pid, std::uint32_t counter, std::uint64_t seconds,
                          std::uint32_t nanos);

// What a copy took of each source entry: its identity (device, inode) and, for a file, the size
// and modification time it was copied at. The removal after the copy takes exactly these.
struct CopiedEntry {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = -1;      // -1: not a regular file
  std::int64_t mtime_ns = -1;  // -1: not a regular file
  friend auto operator<=>(const CopiedEntry&, const CopiedEntry&) = default;
};
using CopiedEntries = std::set<CopiedEntry>;

// The two halves of a move in copy mode: a complete copy of `name` from `src_fd` to `dst_fd`
// (links copied as links, never entered; another file system below the source is refused), then
// the removal of the source after the audit event. The removal takes only what the copy took:
// an entry that is new, swapped in or changed since is left in place, with its folders, and
// returned (also when the removal itself fails for it).
common::Result<void, TrashMoveError> copy_tree_at(int src_fd, const std::string& src_name,
                                                  int dst_fd, const std::string& dst_name,
                                                  const std::filesystem::path& shown,
                                                  CopiedEntries* copied = nullptr);
std::vector<std::filesystem::path> remove_moved_source_at(int parent_fd, const std::string& name,
                                                          const std::filesystem::path& shown,
                                                          const CopiedEntries& copied);

// The first mount point strictly below `dir` in a mount table of the /proc/self/mountinfo form;
// none when `dir` holds no mount.
std::optional<std::filesystem::path> mount_point_below(std::string_view mountinfo,
                                                       const std::filesystem::path& dir);

}  // namespace dorv::daemon::activity
