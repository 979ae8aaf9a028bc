#include "gateway/codex_bridge/connection_support.hpp"
#include "common/error.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/ascii.hpp"
#include "common/env.hpp"

namespace dorv::codex_bridge {

bool is_client_credential_header(std::string_view name) {
  using common::ascii::iequals;
  // The gateway token authenticates the client to the gateway only; a third-party upstream must
  // never see it.
  return iequals(name, "x-api-key") || iequals(name, "authorization") ||
         iequals(name, "x-dorv-gateway-token");
}

std::filesystem::path bridge_log_path(const std::filesystem::path& root, std::uint32_t pid,
                                      std::uint64_t start_time) {
  const bool tests = common::env::is_one("DORV_INTEGRATION_TESTS");
  return root / (tests ? "test-sessions" : "sessions") /
         (std::to_string(pid) + "__" + std::to_string(start_time)) / "bridge.jsonl";
}

void prune_finished_connections(std::vector<ConnectionHandle>& connections) {
  std::erase_if(connections, [](ConnectionHandle& c) {
    if (!c.finished->load(std::memory_order_acquire)) return false;
    // Its body has returned: the join only collects the thread.
    if (c.thread.joinable()) c.thread.join();
    return true;
  });
}

common::Result<UnifiedRouterState, std::error_code> new_router_state(
    std::vector<std::string> upstream_names) {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::explicit_bzero(bytes.data(), bytes.size());
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  UnifiedRouterState s;
  s.upstream_names = std::move(upstream_names);
  s.random_bytes = bytes;
  ::explicit_bzero(bytes.data(), bytes.size());
  return s;
}

}  // namespace dorv::codex_bridge
