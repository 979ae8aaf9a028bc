#pragma once
// Whether an agent may create a git worktree in this session. The launch allows it outright for
// an unsafe run, when the agent has no worktree gate, or when the user asked for a worktree on the
// command line; the user's answer for one session would be held by the daemon.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::worktrees {

// None when creating a worktree is allowed, else the refusal to show.
std::optional<std::string> check_worktree_consent(const std::optional<std::string>& session_id);
// A tool call that asks the agent CLI itself for a worktree (its `isolation`).
bool creates_worktree(std::string_view tool_name, const nlohmann::ordered_json* tool_input);

}  // namespace dorv::worktrees
