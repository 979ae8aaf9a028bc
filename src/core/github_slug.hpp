#pragma once
// "owner/repo" of a remote URL on the GitHub host.
#include <optional>
#include <string>
#include <string_view>

namespace dorv::github_slug {

// scp-like SSH and URL forms; trailing "/" and ".git" removed; exactly two non-empty segments.
std::optional<std::string> github_repo_slug(std::string_view url);

}  // namespace dorv::github_slug
