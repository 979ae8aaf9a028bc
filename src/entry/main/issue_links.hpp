#pragma once
// `/do` targets: GitHub issue links, issue links of other forges, and the single/meta decision
// (an issue with open sub-issues is worked through child by child).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::main {

inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kDoKindVariable = "DORV_DO_KIND";

struct GithubIssueRef {
  std::string owner;
  std::string repo;
  std::uint64_t number = 0;
  friend bool operator==(const GithubIssueRef&, const GithubIssueRef&) = default;
};

std::optional<GithubIssueRef> parse_github_issue_url(std::string_view target);
bool looks_like_foreign_issue_url(std::string_view target);
// The first page (at most 100) of the issue's sub-issues, through `gh api`.
common::Result<nlohmann::json> fetch_sub_issues(const GithubIssueRef& issue);

// true: meta, false: single, or the error text for the user. `do_kind` is DORV_DO_KIND's value.
common::Result<bool> decide_do_kind(std::string_view target,
                                    std::optional<std::string_view> do_kind);

// The decision on an already fetched sub-issue answer (step after the fetch).
common::Result<bool> meta_from_sub_issues(std::string_view target, const nlohmann::json& value);

}  // namespace dorv::main
