#pragma once
// Data steps around one call to the Codex backend: the repair of Responses input whose tool
// outputs lost their function call to history compaction, and a summary of a request's shape.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

#include "gateway/messages_api/responses.hpp"

namespace dorv::codex_pipeline {

// "message", "reasoning", "compaction", "function_call", "function_call_output" or "other".
std::string_view item_kind(const nlohmann::ordered_json& item);

// Rewrites every function_call_output whose call is in neither `history` nor `items` into a user
// message that carries its output; the count rewritten. Nothing is added, removed or moved.
std::size_t pair_function_call_outputs(std::vector<nlohmann::ordered_json>& items,
                                       const std::vector<nlohmann::ordered_json>& history);

nlohmann::ordered_json summarize_request_fields(const messages_api::ResponsesRequest& request);

}  // namespace dorv::codex_pipeline
