#pragma once
// The prompt-cache heartbeat: shortly before the provider's prompt cache runs out for an idle
// gateway conversation, resend its last Messages request with one extra "just respond with ok"
// turn and a tiny output budget, at most six times between real requests. One background thread
// ("dorv-cache-heartbeat") per process; the gateway reports activity per conversation key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace dorv::cache_heartbeat {

using Clock = std::chrono::steady_clock;
inline constexpr std::uint32_t kMaxBeats = 6;
inline constexpr std::uint64_t kDefaultTtlSecs = 300;

struct StoredRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Entry {
  std::optional<StoredRequest> request;
  Clock::time_point last_activity{};
  std::uint32_t pending = 0;
  std::uint32_t beats = 0;
};

struct HeartbeatState {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::chrono::seconds ttl{kDefaultTtlSecs};
};

// NO_CACHE_HEARTBEAT: "", "0", "no", "off", "false" (trimmed, any case) keep it on.
bool heartbeat_disabled(std::optional<std::string_view> no_cache_heartbeat);
// DORV_CACHE_TTL_SECS: an unsigned number of at least 16 seconds, else 300.
std::uint64_t ttl_secs(std::optional<std::string_view> value);

// Once per process; none when switched off or the thread could not start.
std::shared_ptr<HeartbeatState> start();

std::vector<StoredRequest> collect_due(HeartbeatState& state, Clock::time_point now);
std::optional<std::string> build_body(std::string_view stored_body);
// Posts the heartbeat: true once an answer of any status came, false when the stored body gives
// no heartbeat body (dropped without a message), else the failure text of the request itself.
common::Result<bool> send(const StoredRequest& request);

}  // namespace dorv::cache_heartbeat
