#pragma once
// Picking the marked processes out of a scan.
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace dorv::process_scan {

using Identity = std::pair<std::uint32_t, std::uint64_t>;  // pid, start time

inline void collect_marked_pids(const std::vector<Identity>& identities,
                                const std::map<Identity, bool>& marks,
                                std::set<std::uint32_t>& into) {
  for (const auto& id : identities)
    if (auto it = marks.find(id); it != marks.end() && it->second) into.insert(id.first);
}

}  // namespace dorv::process_scan
