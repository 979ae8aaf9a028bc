/*
 * Extracts the repository part of a remote address by finding the host and trimming what follows.
 */
#include "core/github_slug.hpp"

#include "common/ascii.hpp"

namespace dorv::github_slug {

std::optional<std::string> github_repo_slug(std::string_view url) {
  const std::string lower = common::ascii::lower(url);
  const auto at = lower.find("github.com");
  // The host itself, not a name that merely ends in it (evilgithub.com).
  if (at == std::string::npos || (at > 0 && lower[at - 1] != '@' && lower[at - 1] != '/'))
    return std::nullopt;
  std::string_view rest = url.substr(at + 10);
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '/')) rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  const auto slash = rest.find('/');
  // Rejects a missing or extra segment; "owner/.git" has become "owner/" by now and fails too.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(rest);
}

}  // namespace dorv::github_slug
