/*
 * Finds the repository, merges its check settings, names receipts and runs the checks.
 * repo_root_and_tree and load_pr_checks_config supply what receipt_path hashes, so a receipt
 * belongs to one root, one HEAD tree and one command list. run_pr_check ties them together: it
 * runs the commands in the root and writes the receipt only after the last one has passed.
 */
#include "tools/pr_checks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "core/state_paths.hpp"
#include "entry/main/run_capture.hpp"
#include "ravelproc/spawn.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::pr_checks {

namespace fs = std::filesystem;

namespace {
// A git that cannot start, a non-zero exit and empty output all give the same empty result.
std::optional<std::string> git_line(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = main::run_command_capturing_output(args, dir);
  if (!r || r->code != 0) return std::nullopt;
  std::string out(common::ascii::trim(r->output));
  if (out.empty()) return std::nullopt;
  return out;
}
// The command as a shell line in `dir`, with this process's standard streams.
int run_in(const fs::path& dir, const std::string& command) {
  ravelproc::CommandSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", command};
  cmd.cwd = dir.string();
  auto code = ravelproc::run_inheriting_streams(cmd);
  // A failed start must not look like success, so it becomes 127.
  return code ? *code : 127;
}
}  // namespace

std::optional<std::pair<fs::path, std::string>> repo_root_and_tree(const fs::path& dir) {
  auto root = git_line(dir, {"rev-parse", "--show-toplevel"});
  if (!root) return std::nullopt;
  // Names the tree object, not the commit: an amended message with unchanged content gives the
  // same value. It fails in a repository with no commit yet.
  auto tree = git_line(dir, {"rev-parse", "HEAD^{tree}"});
  if (!tree) return std::nullopt;
  return std::pair{fs::path(*root), *tree};
}

std::expected<std::optional<PrChecksConfig>, std::string> load_pr_checks_config(
    const fs::path& root) {
  // Highest priority first: the repository's local file, its shared file, then the one in the home
  // folder.
  std::vector<fs::path> layers = {root / ".dorv" / "settings.local.json",
                                  root / ".dorv" / "settings.json"};
  if (auto home = common::home_dir()) layers.push_back(*home / ".dorv" / "settings.json");
  // Each setting is taken separately from the first layer that has it. The local file can set
  // `enabled` to false while the commands come from the shared file.
  std::optional<std::vector<std::string>> commands;
  std::optional<bool> enabled;
  for (const auto& layer : layers) {
    // Reads with a limit of 1 << 20 = 1,048,576 bytes; a layer that gives no text is skipped.
    auto text = common::read_file(layer, 1 << 20);
    if (!text) continue;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // Invalid JSON in one layer fails the whole load, even if an earlier layer has already
    // supplied both settings.
    if (j.is_discarded())
      return std::unexpected(fmt::format("cannot parse {}: invalid JSON", layer.string()));
    if (!j.is_object() || !j.contains("pr_checks") || !j["pr_checks"].is_object()) continue;
    const auto& pc = j["pr_checks"];
    // An empty array does not count as set, so a lower layer can still supply commands and a
    // returned list holds at least one.
    if (!commands && pc.contains("commands") && pc["commands"].is_array() &&
        !pc["commands"].empty()) {
      std::vector<std::string> list;
      bool all_text = true;
      for (const auto& c : pc["commands"]) {
        if (!c.is_string())
          all_text = false;
        else
          list.push_back(c.get<std::string>());
      }
      // One entry that is not text rejects this layer's whole list: ["make", 3] leaves the choice
      // to the next layer instead of running only "make".
      if (all_text) commands = std::move(list);
    }
    if (!enabled && pc.contains("enabled") && pc["enabled"].is_boolean())
      enabled = pc["enabled"].get<bool>();
  }
  // `enabled` alone configures nothing; with commands present it defaults to true.
  if (!commands) return std::nullopt;
  return PrChecksConfig{*commands, enabled.value_or(true)};
}

fs::path receipt_path(const fs::path& state_dir, const fs::path& root, const std::string& tree,
                      const std::vector<std::string>& commands) {
  std::string material = "dorv-pr-checks-v1";
  // The zero byte keeps neighbouring parts apart: without it the lists "ab", "c" and "a", "bc"
  // would hash alike. It is pushed as a character because appending a C string would stop at the
  // zero.
  material.push_back('\0');
  material += root.string();
  material.push_back('\0');
  material += tree;
  for (const auto& c : commands) {
    material.push_back('\0');
    material += c;
  }
  // Changing the commands or their order gives another file name, so a receipt for the old list is
  // not found under the new one.
  return state_dir / "pr-checks" / (vantor_api::hash::sha256::hash_hex(material) + ".json");
}

// Returns 2 for a missing checkout or unreadable settings, 0 when nothing is to run or all passed,
// 1 when the receipt cannot be stored, and else the failing command's code.
int run_pr_check() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  auto repo = ec ? std::nullopt : repo_root_and_tree(cwd);
  if (!repo) {
    std::fprintf(stderr, "[dorv] pr-check: not inside a git checkout with a HEAD commit\n");
    return 2;
  }
  auto config = load_pr_checks_config(repo->first);
  if (!config) {
    std::fprintf(stderr, "[dorv] pr-check: %s\n", config.error().c_str());
    return 2;
  }
  if (!*config || !(*config)->enabled) {
    std::fprintf(stderr, "[dorv] pr-check: no pr_checks.commands configured; nothing to run\n");
    return 0;
  }
  for (const auto& command : (*config)->commands) {
    std::fprintf(stderr, "[dorv] pr-check: %s\n", command.c_str());
    int code = run_in(repo->first, command);
    if (code != 0) {
      std::fprintf(stderr, "[dorv] pr-check: failed (exit %d): %s\n", code, command.c_str());
      return code;
    }
  }
  auto state = state_paths::state_dir();
  if (!state) return 1;
  // Uses the same root, tree and command list as the run above; anyone looking the receipt up must
  // pass equal values to reach this path.
  auto path = receipt_path(*state, repo->first, repo->second, (*config)->commands);
  nlohmann::ordered_json r = {{"repo_root", repo->first.string()},
                              {"tree", repo->second},
                              {"commands", (*config)->commands}};
  if (auto ok = state_paths::ensure_private_dir(path.parent_path()); !ok) return 1;
  // Only a stored receipt leads to the "passed" message and 0.
  if (auto ok = state_paths::write_file_atomic(path, strict_json::to_text(r) + "\n"); !ok) return 1;
  std::fprintf(stderr, "[dorv] pr-check: passed; receipt %s\n", path.c_str());
  return 0;
}

}  // namespace dorv::pr_checks
