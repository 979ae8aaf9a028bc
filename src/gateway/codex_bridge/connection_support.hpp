#pragma once
// Small routines of the gateway's request forwarding and accept loop: which client headers carry
// a credential (never forwarded to an upstream the gateway holds its own credential for), where
// the per-process bridge log lives, pruning finished connection threads, and the starting state
// of the unified router.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include "common/error.hpp"

namespace dorv::codex_bridge {

// x-api-key, authorization and the gateway's own X-Dorv-Gateway-Token, ASCII case-insensitive.
bool is_client_credential_header(std::string_view name);

// <root>/{sessions|test-sessions}/<pid>__<start>/bridge.jsonl; creates nothing.
std::filesystem::path bridge_log_path(const std::filesystem::path& root, std::uint32_t pid,
                                      std::uint64_t start_time);

// One connection thread of the accept loop and the mark its body sets when it returns.
struct ConnectionHandle {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};
// Joins and drops every handle whose thread has finished (its body has returned, so the join
// does not wait); the rest keep their order.
void prune_finished_connections(std::vector<ConnectionHandle>& connections);

struct UnifiedRouterState {
  std::vector<std::string> upstream_names;
  std::array<std::uint8_t, 32> random_bytes{};
  std::array<std::uint64_t, 7> words{};
};
common::Result<UnifiedRouterState, std::error_code> new_router_state(
    std::vector<std::string> upstream_names);

}  // namespace dorv::codex_bridge
