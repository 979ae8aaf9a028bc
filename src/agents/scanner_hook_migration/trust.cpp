#include "agents/scanner_hook_migration/trust.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/home.hpp"
#include "common/read_file.hpp"

namespace dorv::scanner_hook_migration {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {
constexpr std::size_t kMaxHookFileBytes = 64u << 20;  // the file keeps every project's history

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}
}  // namespace

std::optional<fs::path> hook_home() {
  if (auto v = common::env::get("DORV_HOOK_HOME")) return fs::path(*v);
  return common::home_dir();
}

std::optional<fs::path> claude_global_config_path() {
  std::vector<fs::path> candidates;
  if (auto dir = common::env::get("CLAUDE_CONFIG_DIR"))
    candidates.push_back(fs::path(*dir) / ".claude.json");
  if (auto home = hook_home()) candidates.push_back(*home / ".claude.json");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

Trust claude_project_trust(const fs::path& config, const fs::path& project) {
  auto text = common::read_file(config, kMaxHookFileBytes);
  if (!text) return Trust::unknown;
  auto doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Trust::unknown;
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object())
    return Trust::not_trusted;
  const fs::path want = resolved(project);
  for (const auto& [key, entry] : doc["projects"].items()) {
    const fs::path k(key);
    if (resolved(k) != want && k != project) continue;
    if (entry.is_object() && entry.contains("hasTrustDialogAccepted") &&
        entry["hasTrustDialogAccepted"] == true)
      return Trust::trusted;
  }
  return Trust::not_trusted;
}

bool claude_trusts_project(const fs::path& project) {
  auto config = claude_global_config_path();
  return config && claude_project_trust(*config, project) == Trust::trusted;
}

}  // namespace dorv::scanner_hook_migration
