#pragma once
// Helpers of the grind reconciler: issue numbers, comments and GraphQL aliases.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dorv::grind_reconcile {
std::set<std::uint64_t> issue_numbers(const std::vector<nlohmann::json>& items);
std::set<std::uint64_t> flagged_numbers(const std::vector<std::pair<std::uint64_t, bool>>& entries);
struct CommentRecord {
  std::string body;
  std::optional<std::int64_t> created_at_ms;
};
// `parse_time` reads `createdAt`; none leaves the time absent.
std::vector<CommentRecord> comment_records(
    const std::vector<nlohmann::json>& comments,
    std::optional<std::int64_t> (*parse_time)(std::string_view));
std::vector<std::string> parent_query_aliases(const std::vector<std::uint64_t>& numbers);
std::vector<std::string> issue_refs(const std::set<std::uint64_t>& numbers);
}  // namespace dorv::grind_reconcile
