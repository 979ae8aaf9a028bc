#pragma once
// Listings of the record folders the runner bounds (launch records, Ctrl+C records).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace dorv::runner {

// Entries whose extension is exactly "json" (files and folders alike), in listing order;
// entries the listing fails on are skipped.
std::vector<std::filesystem::path> list_json_files(std::filesystem::directory_iterator listing);
// The same with each entry's last-write time in whole seconds since the Unix epoch (0 when it
// cannot be told or lies before the epoch).
std::vector<std::pair<std::uint64_t, std::filesystem::path>> list_json_files_with_mtime(
    std::filesystem::directory_iterator listing);
std::optional<std::pair<std::uint64_t, std::filesystem::path>> json_entry_with_mtime(
    const std::filesystem::directory_entry& entry);
bool has_json_extension(const std::filesystem::path& p);

}  // namespace dorv::runner
