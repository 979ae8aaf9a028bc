#pragma once
// Reading what Git's worktree lock reasons say about the process that holds a worktree.
#include <cstdint>
#include <optional>
#include <string_view>

namespace dorv::gc::reconcile {

// The process id after the first "pid " of a lock reason: the digits that follow directly, as a
// decimal unsigned 32-bit number; none when there are none or they do not fit.
std::optional<std::uint32_t> parse_lock_pid(std::string_view reason);

}  // namespace dorv::gc::reconcile
