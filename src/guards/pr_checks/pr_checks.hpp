#pragma once
// A repository's pull-request checks: the commands configured under `pr_checks` in the layered
// settings, the HEAD tree they run against, and the receipt that says they passed for that tree.
// The push guard only looks for the receipt; `pr-check` runs the commands and writes it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "common/error.hpp"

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
common::Result<std::optional<PrChecksConfig>> load_pr_checks_config(
    const std::filesystem::path& repo_root);
// <state>/pr-checks/<sha256 hex of "dorv-pr-checks-v1\0<root>\0<tree>(\0<command>)*">.json
std::filesystem::path receipt_path(const std::filesystem::path& state_dir,
                                   const std::filesystem::path& repo_root, const std::string& tree,
                                   const std::vector<std::string>& commands);

}  // namespace dorv::pr_checks
