/*
 * Asks git for a repository's root and HEAD tree, gathers the check commands from the settings
 * layers, and hashes root, tree and commands into a receipt path. The path depends on nothing else
 * but the state folder, so whoever writes a receipt and whoever looks for it must pass identical
 * values.
 */
#include "guards/pr_checks/pr_checks.hpp"
#include "common/error.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"
#include "entry/main/run_capture.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::pr_checks {

namespace fs = std::filesystem;

namespace {
// A git that cannot be run, a non-zero exit and blank output all become none, so callers have one
// failure to test.
std::optional<std::string> git_line(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = main::run_command_capturing_output(args, dir);
  if (!r || r->code != 0) return std::nullopt;
  std::string out(common::ascii::trim(r->output));
  if (out.empty()) return std::nullopt;
  return out;
}
}  // namespace

std::optional<std::pair<fs::path, std::string>> repo_root_and_tree(const fs::path& dir) {
  auto root = git_line(dir, {"rev-parse", "--show-toplevel"});
  if (!root) return std::nullopt;
  // A tree id depends on content alone: amending only the commit message keeps it, and so keeps
  // the receipt path.
  auto tree = git_line(dir, {"rev-parse", "HEAD^{tree}"});
  if (!tree) return std::nullopt;
  return std::pair{fs::path(*root), *tree};
}

common::Result<std::optional<PrChecksConfig>> load_pr_checks_config(const fs::path& root) {
  std::vector<fs::path> layers = {root / ".dorv" / "settings.local.json",
                                  root / ".dorv" / "settings.json"};
  if (auto home = common::home_dir()) layers.push_back(*home / ".dorv" / "settings.json");
  std::optional<std::vector<std::string>> commands;
  std::optional<bool> enabled;
  for (const auto& layer : layers) {
    auto text = common::read_file(layer, 1 << 20);
    if (!text) continue;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // Malformed JSON ends the whole load, even when an earlier layer already gave commands; a file
    // that cannot be read is merely skipped.
    if (j.is_discarded())
      return common::fail(fmt::format("cannot parse {}: invalid JSON", layer.string()));
    if (!j.is_object() || !j.contains("pr_checks") || !j["pr_checks"].is_object()) continue;
    const auto& pc = j["pr_checks"];
    // The two settings are settled separately: a local file holding only `enabled: false` still
    // switches off commands found in a later layer.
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
      // One non-string entry drops the whole list, leaving a later layer to supply the commands.
      if (all_text) commands = std::move(list);
    }
    if (!enabled && pc.contains("enabled") && pc["enabled"].is_boolean())
      enabled = pc["enabled"].get<bool>();
  }
  if (!commands) return std::nullopt;
  return PrChecksConfig{*commands, enabled.value_or(true)};
}

fs::path receipt_path(const fs::path& state_dir, const fs::path& root, const std::string& tree,
                      const std::vector<std::string>& commands) {
  // The zero bytes mark boundaries: commands "ab", "c" and "a", "bc" would otherwise give the same
  // material.
  std::string material = "dorv-pr-checks-v1";
  material.push_back('\0');
  material += root.string();
  material.push_back('\0');
  material += tree;
  for (const auto& c : commands) {
    material.push_back('\0');
    material += c;
  }
  return state_dir / "pr-checks" / (vantor_api::hash::sha256::hash_hex(material) + ".json");
}

}  // namespace dorv::pr_checks
