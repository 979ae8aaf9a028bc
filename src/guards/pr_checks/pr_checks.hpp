#pragma once
// A repository's pull-request checks: the commands configured under `pr_checks` in the layered
// settings, the HEAD tree they were run against, and the receipt file that records a passing run.
// The push guard only looks for the receipt; the `pr-check` command writes it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::pr_checks {

struct RepoTree {
  std::filesystem::path root;
  std::string tree;
};

struct PrChecksConfig {
  std::vector<std::string> commands;  // never empty
  bool enabled = true;
};

// `git rev-parse --show-toplevel` and `git rev-parse HEAD^{tree}` in the directory; none unless
// both succeed with non-empty output.
std::optional<RepoTree> repo_root_and_tree(const std::filesystem::path& dir);

// Layers in order: `<root>/.dorv/settings.local.json`, `<root>/.dorv/settings.json`,
// `~/.dorv/settings.json`. `commands` from the first layer with a non-empty list of strings,
// `enabled` from the first with a boolean. None without commands; a file that does not parse is
// the error "cannot parse <path>: <error>".
std::expected<std::optional<PrChecksConfig>, std::string> load_pr_checks_config(
    const std::filesystem::path& root);

// `<state dir>/pr-checks/<sha256 hex of the version, root, tree and commands>.json`.
std::filesystem::path receipt_path(const std::filesystem::path& state_dir,
                                   const std::filesystem::path& root, std::string_view tree,
                                   const std::vector<std::string>& commands);

}  // namespace dorv::pr_checks
