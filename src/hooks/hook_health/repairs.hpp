#pragma once
// The repairs a hook health report calls for: three file edits (the repository's trust in the
// Codex config, the deprecated feature flag, exit-code propagation of batch wrappers) and the
// prompts an agent CLI runs for what needs judgement; `--fix-hooks` applies them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "hooks/hook_health/codex_trust.hpp"

namespace dorv::hook_health::codex_trust {

struct AddProjectTrust {
  fs::path config_path;
  std::string project_key;
};
struct MigrateFeatureFlag {
  fs::path config_path;
};
struct AddBatchExitCode {
  fs::path hooks_file;
};
struct MigrationPrompt {
  std::string matcher;
  fs::path source;
  std::string prompt;
  HookAgent from = HookAgent::claude;
  HookAgent to = HookAgent::codex;
};
struct ValidationPrompt {
  fs::path file;
  std::string prompt;
  HookAgent agent = HookAgent::claude;
};
using HookRepairAction = std::variant<AddProjectTrust, MigrateFeatureFlag, AddBatchExitCode,
                                      MigrationPrompt, ValidationPrompt>;

struct RepairError {
  fs::path path;
  std::string error;
  std::string message() const { return path.string() + ": " + error; }
};

std::vector<HookRepairAction> collect_codex_hook_report(const HookHealthReport& report);
// The file repairs of the list (prompts are skipped), in order; the first failure stops the run.
common::Result<std::size_t, RepairError> apply_codex_repairs(
    const std::vector<HookRepairAction>& actions);
// Both edits go under the settings lock with an atomic replacement and keep the config's
// formatting and comments.
common::Result<void> add_codex_project_trust(const fs::path& config_path,
                                             const std::string& project_key);
common::Result<void> migrate_codex_features_flag(const fs::path& config_path);
std::string dry_run_text(const HookHealthReport& report);
void print_dry_run(const HookHealthReport& report);

// The harness whose CLI runs the repair prompts: "claude", "codex", "dsh", "opencode" or "agy".
struct FixHooksOptions {
  bool dry_run = false;
  std::string harness = "claude";
};
int run_fix_hooks(const FixHooksOptions& options);

}  // namespace dorv::hook_health::codex_trust
