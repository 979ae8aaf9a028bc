#pragma once
// The fixed texts the assembly gives agents (guidance, land texts, task prompts), the prompts of
// the up, fix and do flows, the data policy, the safe-removal guidance, co-author and land bias.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::command::builder {

// Guidance and task texts, byte for byte as the agents receive them.
namespace text {
std::string_view tool_call_rules();
std::string_view github_context();
std::string_view source_reading();
std::string_view git_state();
std::string_view pr_status();
std::string_view board();
std::string_view secrets();
std::string_view computer_use();
std::string_view land_pr();
std::string_view land_merge();
std::string_view rebase();
std::string_view do_stop();
std::string_view subagents();  // the JSON of "--agents="
std::string_view commit_base();
std::string_view ci_fix_base();
std::string_view loop_contract();  // with {done_path} and {blocked_path}
}  // namespace text

// The loop inbox preamble naming the inbox file.
std::string loop_inbox_preamble(const std::string& inbox_path);
// The video prompt for the skill "video-use" and the pinned checkout folder.
std::string video_prompt(const std::string& checkout_dir);

// "-p" and the prompt for Claude Code, the prompt alone for the other harnesses.
void push_prompt_argument(std::vector<std::string>& argv, launch_plan::HarnessKind harness,
                          std::string prompt);

std::string do_procedure_or_stop(const std::optional<std::string>& procedure);
std::string do_goal_from_procedure(const std::optional<std::string>& procedure);
std::string do_goal_for_target(const std::string& target,
                               const std::vector<std::string>& constraints, bool prepared);
std::string commit_to_master_prompt(const std::optional<std::string>& message, bool publish);
std::string ci_fix_prompt(const std::optional<std::string>& target);

// `launch.land_bias` of the user settings under `home`: none without a "launch" key or without
// "land_bias", an empty text when either has the wrong type, or the settings loader's error.
common::Result<std::optional<std::string>> read_land_bias_setting(
    const std::filesystem::path& home);

// The co-author mode from `--coauthor`, else `DORV_COAUTHOR` (passed in), else off ("hidden").
launch_plan::Coauthor resolve_coauthor(const std::optional<std::string>& flag,
                                       const std::optional<std::string>& env_value);

struct DeletePolicyRule {
  enum class Kind { Redirect, Refuse, Tool, Root } kind;
  std::string_view value;  // command, refused text or tool name
  std::string_view rule_id;
};
const std::vector<DeletePolicyRule>& delete_policy_rules();

struct SafeRmGuidance {
  std::vector<std::string> redirected_commands;
  std::vector<std::string> bash_deny_rules;
  std::vector<std::string> tools;
  std::string text;
};
SafeRmGuidance collect_safe_rm_grants(const std::vector<DeletePolicyRule>& rules);

}  // namespace dorv::command::builder
