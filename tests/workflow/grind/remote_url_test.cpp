#include "workflow/grind/remote_url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GrindRemoteUrl, IssueListsOfGithubAndGitlab) {
  using dorv::grind::parse_remote_url;
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"git@github.com:owner/repo.git", "https://github.com/owner/repo/issues"},
      {"ssh://git@gitlab.example.com:2222/group/sub/repo.git/",
       "https://gitlab.example.com/group/sub/repo/-/issues"},
      {"https://github.com/o/r.git.git", "https://github.com/o/r/issues"},
      {"https://user:pw@my-gitlab-github.io/o/r", "https://my-gitlab-github.io/o/r/-/issues"},
  };
  for (const auto& [url, want] : ok) EXPECT_EQ(*parse_remote_url(url), want) << url;
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"https://github.com/.git", "git remote URL has no repository path: https://github.com/.git"},
      {"git@github.com:/", "git remote URL has no repository path: git@github.com:/"},
      {"C:/src/repo",
       "remote host `C` is not GitHub or GitLab; `dorv grind` needs a GitHub or GitLab remote, or "
       "pass an explicit issues URL"},
      {"/srv/repo.git", "could not parse git remote URL: /srv/repo.git"},
      {"https://github.com/", "could not parse git remote URL: https://github.com/"},
  };
  for (const auto& [url, want] : errors)
    EXPECT_EQ(parse_remote_url(url).error().message(), want) << url;
}

}  // namespace
