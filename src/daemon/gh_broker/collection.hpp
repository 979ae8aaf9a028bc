#pragma once
// The three listings the broker keeps as merged collections (an issue's comments, a pull
// request's review comments, a repository's workflow runs): which reads are such collections and
// under which canonical form, the members of a page (each element's exact JSON text), their
// canonical order, and the body rebuilt from stored members. A page merges only when the rebuilt
// body equals the received one byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/gh_broker/store.hpp"

namespace dorv::gh_broker::collection {

enum class Kind { issue_comments, review_comments, workflow_runs };

struct Query {
  std::string path;
  std::vector<std::pair<std::string, std::string>> filters;  // sorted
  std::uint64_t per_page = 30;
  Kind kind = Kind::issue_comments;
};

inline constexpr std::uint64_t kUnmergeableWindowMs = 1'800'000;
inline constexpr std::size_t kMaxStoredCollection = 8'388'608;

std::optional<std::uint64_t> parse_per_page(std::string_view v);
std::optional<Query> parse_collection(std::string_view endpoint);
std::string canonical_endpoint(const Query& q);
std::string page_url(const Query& q, std::uint64_t n, std::uint64_t width);
// The width a read needs: 100 for comments; 10, 30 or 100 covering per_page for runs.
std::uint64_t needed_width(const Query& q);
std::size_t max_pages(Kind k);

// "YYYY-MM-DDTHH:MM:SSZ" exactly (days past a month's end run on into the next month).
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

std::optional<store::Member> member_from_raw(std::string_view raw);
struct PageMembers {
  std::vector<store::Member> members;
  std::optional<std::uint64_t> total_count;
};
std::optional<PageMembers> page_members(Kind kind, std::string_view body);
bool members_in_order(Kind kind, const std::vector<store::Member>& members);
std::string synthesize_body(Kind kind, const std::vector<store::Member>& members,
                            std::optional<std::uint64_t> total_count,
                            std::optional<std::size_t> limit);
// (changed, removed), each saturating at 2^32 - 1.
std::pair<std::uint32_t, std::uint32_t> diff_members(const std::vector<store::Member>& old_m,
                                                     const std::vector<store::Member>& new_m);
std::vector<store::Member> all_members(const std::vector<store::StoredPage>& pages);

}  // namespace dorv::gh_broker::collection
