#pragma once
// Checks of the uv cache's unpacked wheels (`archive-v0` entries): an entry is incomplete when
// its `.dist-info` folder, its RECORD, or a file RECORD lists is missing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::gc::cli {

struct UvArchiveEntry {
  std::filesystem::path path;
};

struct IncompleteUvArchive {
  UvArchiveEntry entry;
  std::string reason;
};

// None when the entry is complete or cannot be judged (only clear evidence counts).
std::optional<IncompleteUvArchive> uv_archive_incomplete_reason(const UvArchiveEntry& entry);

// a/b.json with "tmp" gives a/b.json.tmp.
std::filesystem::path path_with_extension_appended(const std::filesystem::path& path,
                                                   std::string_view extension);

// The path field of one RECORD line: quoted (doubled quotes read as one), or everything before the
// last two commas; none when the line has no path.
std::optional<std::string> record_line_path(std::string_view line);

}  // namespace dorv::gc::cli
