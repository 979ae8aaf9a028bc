#pragma once
// The purges every GC tick asks of the registry worker: worktrees older than 48 hours and the
// external checkouts of any age, each through the worker's own eligibility and purge pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gc/gc/registry/ops.hpp"

namespace dorv::daemon::gc_service {

struct TickPurge {
  std::string_view kind;
  std::optional<std::string_view> duration;
};
inline constexpr TickPurge kTickPurges[] = {{"worktree", "48h"}, {"extern-repo", std::nullopt}};

// The tick's line for the purge reply of `kind` (without the "[dorv] " prefix).
std::string report_tick_purge(std::string_view kind, const gc::registry::GcReply& reply);

// Sends each purge of `kTickPurges` through `call` and writes its line to `note`.
void run_tick_purges(const std::function<gc::registry::GcReply(gc::registry::GcOp)>& call,
                     const std::function<void(std::string_view)>& note);

}  // namespace dorv::daemon::gc_service
