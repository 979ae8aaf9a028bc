#pragma once
// The launch's hook-health steps: the warnings of the hook health check, the `uv run` hook
// warnings, and the automatic repair of the Codex hook configuration. None can stop a launch.
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dorv::main {

// "[dorv] warning: <item>\n" per item; nothing for no items.
std::optional<std::string> format_warning_block(const std::vector<std::string>& items);
void print_hook_health_warnings();
void print_uv_run_hook_warnings();
// The file repairs of the check, except the repository's Codex trust: start-up never grants a
// repository trust on its own (only an explicit `--fix-hooks` does).
common::Result<void, std::string> repair_codex_hooks();
// The launch's sequence: a Codex launch repairs (when automatic repairs are on) and prints the
// health warnings; another harness prints the `uv run` warnings.
void run_launch_hook_checks(bool codex_launch, bool repairs_enabled, bool verbose);

}  // namespace dorv::main
