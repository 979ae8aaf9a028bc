#include "guards/worktrees/consent.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::worktrees {

std::optional<std::string> check_worktree_consent(const std::optional<std::string>&) {
  if (common::env::is_one("DORV_UNSAFE_MODE") || !common::env::is_one("DORV_WORKTREE_GATE") ||
      common::env::is_one("DORV_ALLOW_WORKTREES"))
    return std::nullopt;
  // The per-session answer lives in the daemon, which does not hold one in this build.
  return std::string(
      "creating a git worktree needs the user's consent for this session, and asking for it is "
      "not available in this build; start dorv with --worktree to allow worktrees");
}

bool creates_worktree(std::string_view tool_name, const nlohmann::ordered_json* input) {
  if (!block_bad_cmd::is_agent_spawn_tool(tool_name) || !input || !input->is_object()) return false;
  auto it = input->find("isolation");
  return it != input->end() && it->is_string() &&
         common::ascii::iequals(it->get_ref<const std::string&>(), "worktree");
}

}  // namespace dorv::worktrees
