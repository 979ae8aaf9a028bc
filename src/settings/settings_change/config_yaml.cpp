/*
 * Builds the list of existing `config.yaml` files in one pass over the candidate folders; when a
 * path comes up twice, the flag of its first candidate stays.
 */
#include "settings/settings_change/config_yaml.hpp"

#include <algorithm>

namespace dorv::settings_change {
std::vector<std::pair<std::filesystem::path, bool>> existing_config_yaml_files(
    const std::vector<std::pair<std::filesystem::path, bool>>& candidates) {
  std::vector<std::pair<std::filesystem::path, bool>> out;
  for (const auto& [dir, flag] : candidates) {
    auto p = dir / "config.yaml";
    // With the error code overload, a path that cannot be queried is skipped instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) continue;
    // The comparison is lexical: `a` and `a/../a` stay two entries even if they lead to one
    // folder.
    bool seen =
        std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first.compare(p) == 0; });
    if (!seen) out.emplace_back(p, flag);
  }
  return out;
}
}  // namespace dorv::settings_change
