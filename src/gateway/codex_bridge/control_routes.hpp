#pragma once
// The route-control routes of the unified gateway: clearing the health record of one upstream
// route, so that failover tries it again at once.
#include <string>
#include <string_view>

#include "gateway/codex_bridge/request_log.hpp"

namespace dorv::codex_bridge {

struct UnifiedGatewayConfig;

inline constexpr std::string_view kRouteClearInvalidBody =
    R"({"error":{"type":"invalid_request_error","message":"route must be one of claude, codex, deepseek, kimi, openrouter"}})";
static_assert(kRouteClearInvalidBody.size() == 117);

// POST /_dorv/route/clear once its body was read: {"cleared":"<route>"}, the fixed 400 for a body
// that names no route, and 404 (logged "route_clear_unsupported") in the Codex discovery bridge.
std::string route_clear_answer(const UnifiedGatewayConfig* config, std::string_view body,
                               RequestLog* log);

// GET /_dorv/route/status: {"ladder":[...],"routes":[...]} at this instant, or 404 (logged
// "route_status_unsupported") in the Codex discovery bridge.
std::string route_status_answer(const UnifiedGatewayConfig* config, RequestLog* log);

}  // namespace dorv::codex_bridge
