/*
 * Walks parent links upward from a process until it meets a spared ancestor or the chain ends.
 */
#include "core/orphan_reaper/descends.hpp"

#include <set>

namespace dorv::orphan_reaper {

bool descends_from_spared(std::uint32_t pid, const std::map<std::uint32_t, std::string>& spare,
                          const std::map<std::uint32_t, std::uint32_t>& parents) {
  if (spare.contains(pid)) return false;
  std::set<std::uint32_t> seen{pid};
  std::uint32_t current = pid;
  while (true) {
    const auto it = parents.find(current);
    if (it == parents.end()) return false;
    // A parent already visited means the links loop, as when a process is its own parent; without
    // this the walk would not end.
    if (!seen.insert(it->second).second) return false;
    if (spare.contains(it->second)) return true;
    current = it->second;
  }
}

}  // namespace dorv::orphan_reaper
