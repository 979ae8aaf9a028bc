#pragma once
// The role caps of /grind subagents: each role may use only the tools and shell commands its job
// needs. A cap on the tool itself comes first; for shell tools the deletion caps, then the command
// rules ending in a per-role table. A refusal names the role and the allowed alternative.
#include <optional>
#include <string>
#include <string_view>

#include "guards/block_bad_cmd_command_tests/command_tests.hpp"
#include "guards/block_bad_cmd_grind_caps/caps.hpp"

namespace dorv::block_bad_cmd_grind_caps {
using namespace block_bad_cmd_command_tests;

// The deletion profile of a role; none for the orchestrator, the gate and non-grind types.
std::optional<int> deletion_profile_of(std::string_view role);

std::optional<std::string> check_role_tool(std::string_view role, std::string_view tool_name,
                                           bool plan_only);

struct RoleCall {
  std::string_view tool_name;
  std::string_view command;
  std::string_view cwd;
};
std::optional<std::string> check_role_caps(std::string_view role, const RoleCall& call,
                                           const GrindCaps& caps);
std::optional<std::string> check_role_command(std::string_view role, const Words& words,
                                              const GrindCaps& caps);

// `<...>/.dorv/worktrees/<repo>-wt-grind-fixup-<n>`.
bool is_fixup_pool_worktree(std::string_view path);

}  // namespace dorv::block_bad_cmd_grind_caps
