#pragma once
// The one archive unpacker: zip and tar (plain, gzip, xz, zstd) into a staging folder, through
// libarchive loaded on first use (start-up never pays for it). Every entry's name is proven
// before anything is written: no absolute or rooted names, no ".." that leaves the folder, no
// NUL; links only to places inside the folder; declared and actual sizes capped. Nothing is
// written through a link: folders are opened one component at a time without following links.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::archive_extract {

struct Limits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_entry_bytes = 1ull << 30;  // one file
  std::uint64_t max_total_bytes = 4ull << 30;  // the whole archive unpacked
};

enum class Links : std::uint8_t {
  inside_only,  // symbolic and hard links are made when they stay inside the folder
  refuse,       // any link entry ends the extraction
};

struct Options {
  Limits limits;
  Links links = Links::inside_only;
};

struct ExtractError {
  enum class Kind : std::uint8_t {
    unavailable,   // the archive library cannot be loaded
    archive,       // damaged, encrypted or unsupported archive or entry
    unsafe_entry,  // a name or link that would leave the folder, or an unsupported entry type
    too_large,     // a declared or actual size above the limits
    io,            // the folder or a file could not be written
  };
  Kind kind = Kind::archive;
  std::string text;
  std::string message() const { return text; }
};

// Unpacks the archive held in `bytes` (zip or tar, recognised by content) into `dest`, which must
// exist. A failure leaves what was written so far: callers unpack into a fresh staging folder and
// mark it complete only after success.
common::Result<void, ExtractError> extract_bytes(std::string_view bytes,
                                                 const std::filesystem::path& dest,
                                                 const Options& options = {});
// The same from an archive file, streamed.
common::Result<void, ExtractError> extract_file(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest,
                                                const Options& options = {});

// The entry name as a relative path of plain components ("." dropped, ".." removing the previous
// component); refused when absolute, rooted, holding NUL, a backslash-rooted or drive-letter name,
// a ".." with nothing left to remove, or empty.
common::Result<std::string, ExtractError> sanitize_entry_path(std::string_view name);

// Whether a symbolic link at the (sanitised) entry path with this target stays inside the folder:
// relative, leading ".." only, and lexically inside.
bool link_target_stays_inside(std::string_view entry_path, std::string_view target);

}  // namespace dorv::archive_extract
