#pragma once
// Prompt-cache breakpoints for clients that do not place their own: an OpenAI-dialect client
// (Chat Completions, Responses) knows nothing of `cache_control`, so an upstream that caches only
// up to a marked block would serve every turn cold. At most three markers go on: after the tool
// definitions, after the system blocks and at the end of the previous user turn, so the marked
// prefix is the same on the next turn. A client that marked anything itself is left alone.
#include <nlohmann/json_fwd.hpp>

namespace dorv::ingress_cache {

// Whether an array of blocks carries a marker, on a block or inside a tool_result's content.
bool has_cache_control(const nlohmann::ordered_json& blocks);

// Places the breakpoints on a Messages request that has none, in place.
void add_cache_breakpoints(nlohmann::ordered_json& request);

}  // namespace dorv::ingress_cache
