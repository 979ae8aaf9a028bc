#pragma once
// The version image store: one private copy of each build of the executable in
// `<home>/.dorv/state/versions/v<version>-<16 hex of its SHA-256>/image/dorv`, so long-lived
// companions (daemon, shims, helper-bin) never run from the installed file. Each process using a
// version stamps `last-used` and holds a shared lock on its `.lease`; once a day a process that
// prepares an image removes versions unused for two days whose lease nobody holds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::version_dir {

inline constexpr std::int64_t kGcIntervalSecs = 86'400;
inline constexpr std::int64_t kKeepUnusedSecs = 172'799;  // removed from 172,800 on
inline constexpr std::string_view kImageName = "dorv";

struct GcCounts {
  std::size_t removed = 0, in_use = 0, kept = 0;
};
struct GcOutcome {
  bool skipped = false;
  GcCounts counts;
};

enum class LinkMethod { hard_link, copy };

std::filesystem::path versions_dir(const std::filesystem::path& home);

common::Result<std::filesystem::path> ensure_version_image(const std::filesystem::path& home,
                                                           const std::filesystem::path& exe);
common::Result<std::filesystem::path> sync_version_image(const std::filesystem::path& home,
                                                         const std::filesystem::path& exe);
// The version's own copy of the executable, which every alias of the version links to.
inline std::filesystem::path image_exe_path(const std::filesystem::path& version_folder) {
  return version_folder / "image" / std::string(kImageName);
}
common::Result<std::filesystem::path> image_path_for_exe(const std::filesystem::path& home,
                                                         const std::filesystem::path& exe);
common::Result<void> touch_last_used(const std::filesystem::path& version_folder,
                                     std::int64_t unix_secs);
common::Result<void> take_version_lease(const std::filesystem::path& version_folder);
// Releases this process's lease of the folder (tests, and a process leaving a version early).
void release_version_lease(const std::filesystem::path& version_folder);
common::Result<GcOutcome> gc_old_versions(const std::filesystem::path& versions,
                                          const std::filesystem::path& current,
                                          std::int64_t now_unix_secs);
std::optional<std::string> service_name_from_version(const std::filesystem::path& version_folder);
common::Result<void> link_image_aliases(const std::filesystem::path& version_folder,
                                        const std::filesystem::path& dest_dir,
                                        const std::vector<std::string>& aliases,
                                        const std::vector<LinkMethod>& methods);
std::vector<std::filesystem::path> list_version_subdirs(const std::filesystem::path& home,
                                                        std::string_view name);
bool is_version_subdir(const std::filesystem::path& home, const std::filesystem::path& path,
                       std::string_view name);

// Puts `source` at `dest` by the first method that works (a hard link, then a copy), through a
// temporary sibling and a rename; nothing is done when `dest` already is the same file.
common::Result<void> install_alias_link(const std::filesystem::path& source,
                                        const std::filesystem::path& dest,
                                        const std::vector<LinkMethod>& methods);

}  // namespace dorv::version_dir
