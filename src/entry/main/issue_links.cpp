#include "entry/main/issue_links.hpp"

#include <fmt/core.h>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::main {
namespace {

bool strip(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool is_sep(char c) {
  return c == '/' || c == '?' || c == '#';
}

// The next piece up to a separator; `followed` tells whether a separator came after it.
std::string_view piece(std::string_view& s, bool& followed) {
  std::size_t i = 0;
  while (i < s.size() && !is_sep(s[i])) ++i;
  auto p = s.substr(0, i);
  followed = i < s.size();
  s.remove_prefix(followed ? i + 1 : i);
  return p;
}

std::string trim_output(std::string_view out) {
  if (out.ends_with("\r\n"))
    out.remove_suffix(2);
  else if (out.ends_with("\n"))
    out.remove_suffix(1);
  return std::string(common::ascii::trim(out));
}

}  // namespace

std::optional<GithubIssueRef> parse_github_issue_url(std::string_view target) {
  std::string_view s = common::ascii::trim(target);
  if (!strip(s, "https://")) strip(s, "http://");
  strip(s, "www.");
  if (!strip(s, kGithubWebHost) || !strip(s, "/")) return std::nullopt;
  bool f1 = false, f2 = false, f3 = false, f4 = false;
  auto owner = piece(s, f1);
  if (owner.empty() || !f1) return std::nullopt;
  auto repo = piece(s, f2);
  if (repo.empty() || !f2) return std::nullopt;
  auto kind = piece(s, f3);
  if (kind != "issues" || !f3) return std::nullopt;
  auto num = piece(s, f4);
  auto n = common::parse_decimal<std::uint64_t>(num);
  if (!n) return std::nullopt;
  return GithubIssueRef{std::string(owner), std::string(repo), *n};
}

bool looks_like_foreign_issue_url(std::string_view target) {
  std::string t = common::ascii::lower(common::ascii::trim(target));
  if (t.empty()) return false;
  if (!t.starts_with("https://") && !t.starts_with("http://")) return false;
  std::string host(kGithubWebHost);
  if (t.find("://" + host + "/") != std::string::npos ||
      t.find("://www." + host + "/") != std::string::npos)
    return false;
  return t.find("/issues/") != std::string::npos || t.find("/-/issues/") != std::string::npos;
}

common::Result<nlohmann::json> fetch_sub_issues(const GithubIssueRef& issue) {
  auto endpoint = fmt::format("repos/{}/{}/issues/{}/sub_issues?per_page=100", issue.owner,
                              issue.repo, issue.number);
  // gh in the current folder, through the captured runner (as the loop task runs it).
  auto r = run_command_capturing_output({"gh", "api", endpoint}, std::nullopt);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0)
    return common::fail(
        fmt::format("`gh api {}` exited {}: {}", endpoint, r->code, trim_output(r->output)));
  try {
    return nlohmann::json::parse(r->output);
  } catch (const nlohmann::json::exception& e) {
    return common::fail(fmt::format("unparseable gh output: {}", e.what()));
  }
}

common::Result<bool> meta_from_sub_issues(std::string_view target, const nlohmann::json& value) {
  if (!value.is_array())
    return common::fail(fmt::format("unexpected sub-issues response for {}", target));
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    auto it = e.find("state");
    if (it != e.end() && it->is_string() && it->get<std::string>() == "open") return true;
  }
  return false;
}

common::Result<bool> decide_do_kind(std::string_view target,
                                    std::optional<std::string_view> do_kind) {
  if (do_kind) {
    auto v = common::ascii::trim(*do_kind);
    if (v == "meta") return true;
    if (v == "single") return false;
    if (!v.empty())
      return common::fail(fmt::format("{}={} is not `single` or `meta`", kDoKindVariable, v));
  }
  auto issue = parse_github_issue_url(target);
  if (!issue) {
    if (looks_like_foreign_issue_url(target))
      return common::fail(fmt::format(
          "`dorv do` cannot tell whether {0} is a meta issue: only GitHub issues can be queried "
          "for sub-issues. Set {1}=single or {1}=meta to choose.",
          target, kDoKindVariable));
    return false;
  }
  auto subs = fetch_sub_issues(*issue);
  if (!subs)
    return common::fail(fmt::format(
        "`dorv do` could not check whether {0} is a meta issue ({1}). Fix `gh` (install it, `gh "
        "auth login`, or check the URL), or set {2}=single or {2}=meta to choose.",
        target, subs.error().message(), kDoKindVariable));
  return meta_from_sub_issues(target, *subs);
}

}  // namespace dorv::main
