#pragma once
// Invalidation scope tags shared by the cache and the writes that outdate it: a cached endpoint
// carries the tags of what it shows, a mutating `gh` command line names the tags it may change,
// and both meet on the same text ("o/r#num:7", "*#runs", "run:99", "other").
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::gh_broker::scopes {

using Tags = std::vector<std::string>;

inline constexpr std::string_view kWildcardRepo = "*";

// "owner/repo" in ASCII lower case, from "owner/repo" or "host/owner/repo"; none otherwise.
std::optional<std::string> repo_key(std::string_view value);
// A number, or an issue or pull-request URL (number and the URL's repository key).
std::optional<std::pair<std::string, std::optional<std::string>>> parse_issue_selector(
    std::string_view selector);
void push_scope(Tags& out, std::string_view key, std::string_view subject);
void push_run_scopes(Tags& out, std::string_view key, std::string_view run_id);

// Never empty.
Tags endpoint_invalidation_scope(std::string_view endpoint);
// None: the scope cannot be narrowed, everything is to be invalidated.
std::optional<Tags> command_invalidation_scopes(const std::vector<std::string>& args,
                                                const std::optional<std::string>& default_repo);

}  // namespace dorv::gh_broker::scopes
