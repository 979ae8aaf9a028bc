#pragma once
// The Codex bridge's activity reports to the prompt-cache heartbeat.
#include <optional>
#include <string>

#include "gateway/cache_heartbeat.hpp"

namespace dorv::codex_bridge {
void heartbeat_begin(cache_heartbeat::HeartbeatState& state, const std::string& key,
                     cache_heartbeat::Clock::time_point now);
void heartbeat_finish(cache_heartbeat::HeartbeatState& state, const std::string& key,
                      std::optional<cache_heartbeat::StoredRequest> request,
                      cache_heartbeat::Clock::time_point now);
}  // namespace dorv::codex_bridge
