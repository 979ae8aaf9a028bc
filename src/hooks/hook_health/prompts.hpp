#pragma once
// The written prompts of hook repairs that need judgement (a config that does not parse, hooks one
// agent has and the other lacks), and running one through an agent CLI in one-shot mode.
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "hooks/hook_health/codex_trust.hpp"
#include "hooks/hook_health/repairs.hpp"

namespace dorv::hook_health::prompts {

using codex_trust::HookAgent;
using codex_trust::HookHealthReport;
using codex_trust::HookParseFailure;
using codex_trust::HookRepairAction;
using codex_trust::PreToolUseHook;
using HookMap = std::map<std::string, std::vector<PreToolUseHook>>;

void plan_migration_prompts(std::vector<HookRepairAction>& actions, HookAgent from, HookAgent to,
                            const HookMap& source, const HookMap& target);
std::string single_hook_prompt(const PreToolUseHook& hook, HookAgent target);
std::string catch_all_hook_prompt(const std::vector<PreToolUseHook>& hooks, HookAgent target);
std::string validation_prompt(const HookParseFailure& failure);

// The agent's exit code, or the text of why it could not run.
common::Result<int> run_hook_prompt(const std::string& harness, const std::string& prompt);
int run_validation_follow_up(const std::string& harness, const HookHealthReport& report);

}  // namespace dorv::hook_health::prompts
