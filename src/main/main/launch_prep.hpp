#pragma once
// The launch preparation: which provider and harness a launch uses, whether it goes through the
// unified gateway, where each choice came from, and the refusal of every combination of options
// the chosen harness or provider cannot serve.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/command/builder.hpp"
#include "cli/args/args.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "core/provider_catalog.hpp"
#include "route/provider_auth/policy.hpp"

namespace dorv::main {

struct LaunchChoice {
  command::builder::LaunchChoice choice;  // route, provider, harness, their sources, the request
  std::optional<launch_plan::ModelProvider> saved_provider;
  std::optional<launch_plan::HarnessChoice> saved_harness;
  // What later steps of the road read besides the choice.
  std::optional<launch_plan::ModelProvider> command_line_provider;
  std::optional<provider_catalog::ProviderSettings> provider_entry;
  std::optional<launch_plan::ResolvedModelSelection> selection;
  std::vector<std::string> allowed_models;
  std::optional<bool> saved_openrouter_zdr;
  provider_auth::MeteredPolicy policy;
  // The recovery file of a portable continuation, for the SessionStart hook of the new session.
  std::optional<std::filesystem::path> recovery_file;

  launch_plan::HarnessKind harness() const { return choice.harness; }
  launch_plan::ModelProvider provider() const { return choice.provider; }
  bool unified() const { return choice.unified; }
};

// The terminals and the settings home the preparation works with; tests hand in their own.
struct PrepareIo {
  bool stdin_tty = false;
  bool stderr_tty = false;
  int in_fd = 0;
  int out_fd = 2;
  static PrepareIo current();
};

// The provider the command line names: --deepseek, --kimi, --openrouter, --codex, --claude, then
// --provider ("native" is claude).
std::optional<launch_plan::ModelProvider> command_line_provider(const args::Args& a);

// Writes `saved_openrouter_zdr` and `model_selection` of `a`. A refusal has been printed and
// gives the exit code (2; 1 for a failed harness pick, 130 for a cancelled pick).
common::Result<LaunchChoice, int> prepare_launch(args::Args& a, const PrepareIo& io);

// The refusal of `do` with a meta issue or `grind` under a harness or mode they cannot use.
std::optional<std::string> subcommand_launch_requirement(const args::Args& a,
                                                         const LaunchChoice& choice);

// Installed harnesses among Claude, Codex, DeepSeek, OpenCode and Antigravity, in that order.
std::vector<launch_plan::HarnessKind> installed_harnesses();

// The two diagnostics texts the launch record keeps.
void record_launch_failure(std::string text);
void record_launch_notice(std::string text);
std::optional<std::string> launch_failure_text();
std::optional<std::string> launch_notice_text();

}  // namespace dorv::main
