#pragma once
// The grind pipeline's sub-agent definitions and workflow scripts under `<home>/.claude`. A file
// belongs to dorv only while it carries the marker "managed-by: dorv": a file without it is the
// user's and is never overwritten or deleted. Unchanged files are not rewritten.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "entry/loop_console/managed_rows.hpp"

namespace dorv::loop_console {

inline constexpr std::string_view kManagedMarker = "managed-by: dorv";

struct ManagedFilesReport {
  std::vector<std::string> installed, unchanged, refreshed, removed;
};

std::string normalize_whitespace(std::string_view text);
std::string render_managed_file(const ManagedFileRow& row);
common::Result<ManagedFilesReport, common::Error> install_managed_files(
    const std::filesystem::path& base, std::span<const ManagedFileRow> rows);
bool remove_retired_managed_file(const std::filesystem::path& base, std::string_view relative);
// Nothing when `<home>/.claude` is not a directory (nothing is created then).
common::Result<std::optional<ManagedFilesReport>, common::Error>
install_claude_agents_and_workflows(const std::filesystem::path& home);

}  // namespace dorv::loop_console
