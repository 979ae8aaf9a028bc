#pragma once
// The grind caps guard as the hook sees it: one decision per PreToolUse call, choosing the rule
// set that applies (graph-resume refusals for Workflow calls, the gate evidence for the
// grind-gate, the role caps for the other grind roles, the feature-mode caps for the router) and
// wrapping its refusal in the guard's wording. Reads the run facts fresh; writes nothing itself
// beyond the gate's one evidence file.
#include <optional>
#include <string>

#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::block_bad_cmd_grind_caps {

std::optional<std::string> check_grind_caps(const block_bad_cmd::HookToolCall& call);

// The words that may start a router cap; a command without any is never the router's concern.
bool mentions_router_trigger(std::string_view command);

}  // namespace dorv::block_bad_cmd_grind_caps
