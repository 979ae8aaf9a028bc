#pragma once
// Reaping of the safe remover's own expired trash entries that no registry row tracks. The
// entries the GC registry tracks under the kind "trash" are reaped by the registry's tick.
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

}  // namespace dorv::rm_tool
