#pragma once
// `pr-check`: the commands a repository configures to pass before a pull request, and the receipt
// that says they passed for one HEAD tree.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorv::pr_checks {

struct PrChecksConfig {
  std::vector<std::string> commands;
  bool enabled = true;
};

// (repository root, HEAD tree id), when both git queries succeed with non-empty output.
std::optional<std::pair<std::filesystem::path, std::string>> repo_root_and_tree(
    const std::filesystem::path& dir);
// <root>/.dorv/settings.local.json, <root>/.dorv/settings.json, then ~/.dorv/settings.json:
// the first non-empty `pr_checks.commands` list of strings and the first boolean
// `pr_checks.enabled`; none when no layer gives commands.
std::expected<std::optional<PrChecksConfig>, std::string> load_pr_checks_config(
    const std::filesystem::path& repo_root);
// <state>/pr-checks/<sha256 hex of "dorv-pr-checks-v1\0<root>\0<tree>(\0<command>)*">.json
std::filesystem::path receipt_path(const std::filesystem::path& state_dir,
                                   const std::filesystem::path& repo_root, const std::string& tree,
                                   const std::vector<std::string>& commands);

// Runs every configured command in the repository root; writes the receipt when all pass.
int run_pr_check();

}  // namespace dorv::pr_checks
