/*
 * Filters candidate removal roots against the disk and the home folder, comparing resolved paths
 * component by component.
 */
#include "core/rm_tool/safe_roots.hpp"

#include <algorithm>

namespace dorv::rm_tool {

namespace fs = std::filesystem;

std::vector<fs::path> retain_safe_roots(const std::vector<fs::path>& candidates,
                                        const std::optional<fs::path>& canonical_home) {
  std::vector<fs::path> kept;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!c.is_absolute() || !fs::is_directory(c, ec)) continue;
    if (canonical_home) {
      // Links are resolved for the comparison only; if that fails, the path as written is
      // compared.
      fs::path canon = fs::canonical(c, ec);
      if (ec) canon = c;
      canon = canon.lexically_normal();
      std::vector<fs::path> root_parts;
      for (const auto& p : canon)
        if (!p.empty()) root_parts.push_back(p);
      std::vector<fs::path> home_parts;
      for (const auto& p : canonical_home->lexically_normal())
        if (!p.empty()) home_parts.push_back(p);
      // For home /home/u, the root /home is a leading part and is dropped; /home/u/x is longer and
      // stays.
      const bool home_below = root_parts.size() <= home_parts.size() &&
                              std::equal(root_parts.begin(), root_parts.end(), home_parts.begin());
      if (home_below) continue;
    }
    kept.push_back(c);
  }
  return kept;
}

}  // namespace dorv::rm_tool
