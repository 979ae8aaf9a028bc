#include "daemon/api_session_http/turn_command.hpp"

#include <filesystem>
#include <limits>

#include "core/shim_registry.hpp"
#include "daemon/api_session_http/daemon_env.hpp"
#include "daemon/worker/child_env.hpp"

namespace dorv::daemon::api_session_http {

std::string turn_id(std::uint64_t generation, std::uint64_t unix_ms) {
  std::uint64_t g =
      generation == std::numeric_limits<std::uint64_t>::max() ? generation : generation + 1;
  return "turn-" + std::to_string(g) + "-" + std::to_string(unix_ms);
}

bool same_directory(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto norm = [](std::string_view s) {
    auto p = std::filesystem::path(s).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
  };
  return norm(a) == norm(b);
}

common::Result<void> check_turn_plan(const HeadlessTurnPlan& plan, std::string_view record_cwd,
                                     launch_plan::HarnessKind record_backend,
                                     const std::optional<std::string>& current_turn_id,
                                     std::string_view claimed_turn_id) {
  if (!plan.cwd) return common::fail("headless turn plan omitted cwd");
  if (!same_directory(*plan.cwd, record_cwd))
    return common::fail("headless turn plan cwd differs from persisted API session cwd");
  if (plan.backend != record_backend)
    return common::fail("headless turn backend differs from logical session backend");
  if (!current_turn_id || *current_turn_id != claimed_turn_id)
    return common::fail("claimed API turn is no longer current");
  return {};
}

TurnCommand build_headless_turn_command(const HeadlessTurnPlan& plan, std::string_view session_cwd,
                                        std::string_view session_id,
                                        const std::optional<std::string>& board_parent) {
  TurnCommand out;
  out.argv = shim_registry::resolve_argv_past_shims(plan.argv);
  out.cwd = std::string(session_cwd);
  // The daemon's own dashboard address and token are for its own clients, not for agents.
  out.env = strip_daemon_http_env(worker::build_session_child_env({}, {}, plan.unsafe_mode));
  strip_board_and_soul_env(out.env);
  out.env.emplace_back("DORV_BOARD_ID", std::string(session_id));
  out.env.emplace_back("DORV_BOARD_OWNER", std::string(session_id));
  if (board_parent && !board_parent->empty())
    out.env.emplace_back("DORV_BOARD_PARENT", *board_parent);
  out.env.insert(out.env.end(), plan.extra_env.begin(), plan.extra_env.end());
  return out;
}

}  // namespace dorv::daemon::api_session_http
