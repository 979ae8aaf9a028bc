#pragma once
// Whether an orphan candidate descends from a process the sweep spares.
#include <cstdint>
#include <map>
#include <string>

namespace dorv::orphan_reaper {

// An ancestor of `pid` (not `pid` itself) is in `spare`; a missing or looping parent chain is no.
bool descends_from_spared(std::uint32_t pid, const std::map<std::uint32_t, std::string>& spare,
                          const std::map<std::uint32_t, std::uint32_t>& parents);

}  // namespace dorv::orphan_reaper
