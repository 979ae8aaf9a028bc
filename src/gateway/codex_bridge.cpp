#include "gateway/codex_bridge.hpp"

#include <mutex>

namespace dorv::codex_bridge {
void heartbeat_begin(cache_heartbeat::HeartbeatState& s, const std::string& key,
                     cache_heartbeat::Clock::time_point now) {
  std::lock_guard lock(s.mu);
  auto& e = s.entries[key];
  ++e.pending;
  e.last_activity = now;
  e.beats = 0;
}

void heartbeat_finish(cache_heartbeat::HeartbeatState& s, const std::string& key,
                      std::optional<cache_heartbeat::StoredRequest> request,
                      cache_heartbeat::Clock::time_point now) {
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  auto& e = it->second;
  if (e.pending > 0) --e.pending;
  e.last_activity = now;
  e.beats = 0;
  if (request) e.request = std::move(request);
}
}  // namespace dorv::codex_bridge
