#pragma once
// The purges every GC tick asks of the registry worker (worktrees older than 48 hours and the
// external checkouts of any age, each through the worker's own eligibility and purge pool), and
// the free-space warnings for the volumes that hold tracked entries.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

#include "gc/gc/registry/ops.hpp"

namespace dorv::gc::registry {

struct TickPurge {
  std::string_view kind;
  std::optional<std::string_view> duration;
};
inline constexpr TickPurge kTickPurges[] = {{"worktree", "48h"}, {"extern-repo", std::nullopt}};

// The tick's line for the purge reply of `kind` (without the "[dorv] " prefix).
std::string report_tick_purge(std::string_view kind, const GcReply& reply);

// Sends each purge of `kTickPurges` through `call` and writes its line to `note`.
void run_tick_purges(const std::function<GcReply(GcOp)>& call,
                     const std::function<void(std::string_view)>& note);

// The disk check's roots: each row's repository root when it is not blank (trimmed), else its
// path; newest rows first, each root once.
std::vector<std::string> tracked_roots(std::vector<ListRow> rows);
// Warns of every root whose volume has less than `warn_bytes` free; each root is sampled once.
void run_disk_check(
    const common::Result<std::vector<ListRow>, std::string>& rows, std::uint64_t warn_bytes,
    const std::function<common::Result<std::uint64_t, std::string>(const std::filesystem::path&)>&
        free_space,
    const std::function<void(std::string_view)>& note);

}  // namespace dorv::gc::registry
