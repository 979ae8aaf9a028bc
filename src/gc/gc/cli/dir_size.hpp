#pragma once
// Directory size walks that never follow a link: a bounded one (byte cap and entry budget) for
// the size warnings, an unbounded one, and the build-output probe with its status words.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace dorv::gc::cli {

enum class DirMeasureStatus { Complete, OverCap, BudgetExhausted };

std::pair<DirMeasureStatus, std::uint64_t> measure_dir_bytes(const std::filesystem::path& root,
                                                             std::uint64_t cap,
                                                             std::uint64_t budget);
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);
// "complete" (with bytes), "missing", "unreadable", "symlink-skipped", "not-directory",
// "budget-exhausted"; `budget` is shared by the calls of one probe.
std::pair<std::optional<std::uint64_t>, std::string_view> measure_target_dir(
    const std::filesystem::path& path, std::uint64_t& budget);

}  // namespace dorv::gc::cli
