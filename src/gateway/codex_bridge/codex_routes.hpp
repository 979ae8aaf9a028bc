#pragma once
// The routes that only the Codex backend serves, whatever the client's dialect: image generation,
// image edits and web search. A unified gateway without the Codex route refuses them.
#include <optional>
#include <string>
#include <string_view>

#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/request_log.hpp"

namespace dorv::codex_bridge {

// The refusal of a unified gateway whose Codex route is off (OpenAI-shaped for images,
// {"error": text} for search, both 501), or none when the route may be served.
std::optional<std::string> images_route_refusal(const GatewayOptions& options, bool edit,
                                                RequestLog* log);
std::optional<std::string> search_route_refusal(const GatewayOptions& options, RequestLog* log);

// The search body with "prompt_cache_key" and "prompt_cache_retention" removed when it is a JSON
// object holding either; otherwise the body as it came.
std::string strip_prompt_cache_fields(std::string_view body);

}  // namespace dorv::codex_bridge
