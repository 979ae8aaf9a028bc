#pragma once
// Reaping of the trash: the safe remover's own expired entries that no registry row tracks, and
// the entries the GC registry tracks under the kind "trash".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include "common/error.hpp"

namespace dorv::rm_tool {

// How long a trashed item stays restorable before the GC tick may remove it.
inline constexpr std::chrono::hours kRmTrashRetention{24 * 7};

// Removes the trash folders written by safe-rm (their receipt says so and that no registry row
// tracks them) whose items were trashed longer ago than the retention. Each removal leaves the
// audit event "gc.rm-trash-reap" first. Returns how many folders went.
std::uint64_t reap_rm_trash(const std::filesystem::path& trash_folder,
                            std::chrono::system_clock::time_point now);

// The registry-tracked trash entries; the counts of removed and failed entries.
common::Result<std::pair<std::uint64_t, std::uint64_t>, std::string> reap_registered_trash(
    const std::filesystem::path& registry_db);

}  // namespace dorv::rm_tool
