#include "guards/pr_checks/pr_checks.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "core/main/home.hpp"
#include "entry/main/checkout.hpp"
#include "vantor_api/sha256.hpp"

namespace dorv::pr_checks {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> git_output(const fs::path& dir, std::vector<std::string> args) {
  auto r = main::run_git(dir, args);
  if (!r) return std::nullopt;
  std::string out(common::ascii::trim(*r));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<RepoTree> repo_root_and_tree(const fs::path& dir) {
  auto root = git_output(dir, {"rev-parse", "--show-toplevel"});
  if (!root) return std::nullopt;
  auto tree = git_output(dir, {"rev-parse", "HEAD^{tree}"});
  if (!tree) return std::nullopt;
  return RepoTree{fs::path(*root), *tree};
}

std::expected<std::optional<PrChecksConfig>, std::string> load_pr_checks_config(
    const fs::path& root) {
  std::vector<fs::path> layers{root / ".dorv" / "settings.local.json",
                               root / ".dorv" / "settings.json"};
  if (auto home = main::home_dir()) layers.push_back(*home / ".dorv" / "settings.json");
  std::optional<std::vector<std::string>> commands;
  std::optional<bool> enabled;
  for (const auto& path : layers) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    auto text = common::read_file(path, 16u << 20);
    if (!text)
      return std::unexpected(fmt::format("cannot parse {}: {}", path.string(),
                                         std::generic_category().message(text.error())));
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("cannot parse {}: {}", path.string(), e.what()));
    }
    if (!doc.is_object()) continue;
    auto pc = doc.find("pr_checks");
    if (pc == doc.end() || !pc->is_object()) continue;
    if (!commands) {
      auto c = pc->find("commands");
      if (c != pc->end() && c->is_array() && !c->empty() &&
          std::all_of(c->begin(), c->end(), [](const auto& v) { return v.is_string(); })) {
        std::vector<std::string> list;
        for (const auto& v : *c) list.push_back(v.template get<std::string>());
        commands = std::move(list);
      }
    }
    if (!enabled) {
      auto e = pc->find("enabled");
      if (e != pc->end() && e->is_boolean()) enabled = e->get<bool>();
    }
  }
  if (!commands) return std::optional<PrChecksConfig>{};
  return std::optional<PrChecksConfig>{
      PrChecksConfig{std::move(*commands), enabled.value_or(true)}};
}

fs::path receipt_path(const fs::path& state_dir, const fs::path& root, std::string_view tree,
                      const std::vector<std::string>& commands) {
  std::string bytes = "dorv-pr-checks-v1";
  bytes.push_back('\0');
  bytes += root.string();
  bytes.push_back('\0');
  bytes.append(tree);
  for (const auto& c : commands) {
    bytes.push_back('\0');
    bytes += c;
  }
  return state_dir / "pr-checks" / (vantor_api::hash::sha256::hash_hex(bytes) + ".json");
}

}  // namespace dorv::pr_checks
