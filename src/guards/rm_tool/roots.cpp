#include "guards/rm_tool/roots.hpp"

namespace dorv::rm_tool {
std::vector<std::filesystem::path> root_unless_containing(
    const std::optional<std::filesystem::path>& candidate,
    const std::optional<std::filesystem::path>& reference) {
  if (!candidate) return {};
  if (reference) {
    auto c = candidate->begin();
    auto r = reference->begin();
    for (; c != candidate->end() && r != reference->end() && *c == *r; ++c, ++r) {
    }
    if (c == candidate->end()) return {};  // the reference lies in (or is) the candidate
  }
  return {*candidate};
}
}  // namespace dorv::rm_tool
