#pragma once
// The steps between the launch choice and the agent that depend on the subcommand or the harness:
// the Antigravity gate, the command-line API key (stored, then wiped) and the launch key check.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/args/args.hpp"
#include "common/error.hpp"
#include "main/main/launch_prep.hpp"

namespace dorv::main {

// An exit code when the gate ends the launch (a refusal, or a native Antigravity action).
std::optional<int> antigravity_launch_gate(const args::Args& a, const LaunchChoice& choice);

struct ApiKeyProvider {
  std::string_view display_name;  // "DeepSeek", "Kimi", "OpenRouter"
  std::string_view id;            // "deepseek", "kimi", "openrouter"
  std::string_view vault_service;
  std::string_view vault_account;
  std::string_view key_variable;
  std::string_view login_hint;
};
// Kinds 2 (deepseek), 3 (kimi) and 4 (openrouter) have a row; 0, 1 and 5 (none) do not.
const ApiKeyProvider* api_key_provider_for_kind(int kind);
const ApiKeyProvider* launch_key_provider(int kind, bool dry_run);
// The provider a command-line key belongs to: --deepseek, --kimi, --openrouter, --codex,
// --claude, then --provider; 5 when none.
int command_line_key_kind(const args::Args& a);
// Four asterisks and the last four characters.
std::string mask_key(std::string_view key);
// Stores a key given on the command line in the row's entry (once: an equal stored key is left
// alone) and announces where; the store's error text when it cannot.
std::optional<std::string> store_command_line_api_key(const ApiKeyProvider& row,
                                                      std::string_view key);

// Whether a launch on this provider and harness needs its API key checked.
bool key_check_applies(launch_plan::ModelProvider provider, launch_plan::HarnessKind harness,
                       launch_plan::SettingSource harness_source);

// The issues address of a grind launch: the task as given, else the `origin` remote's tracker.
common::Result<std::string> resolve_grind_issues_url(const std::filesystem::path& cwd,
                                                     const std::optional<std::string>& task);

// The grind address, the command-line key's storing step and the launch key check; an exit code
// ends the launch.
std::optional<int> pre_launch_step(args::Args& a, const LaunchChoice& choice, const PrepareIo& io);

}  // namespace dorv::main
