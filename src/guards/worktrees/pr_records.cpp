/*
 * Fetches pull requests through gh, parses them strictly, and weighs them as evidence about one
 * branch. Both listing functions share one helper, which checks that origin is on GitHub before it
 * runs gh and hands the output to the parser. Any failure along that path becomes an empty
 * optional, which the judging step keeps apart from a list that was read but holds no match.
 */
#include "guards/worktrees/pr_records.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/run_command.hpp"
#include "strict_json/fields.hpp"

namespace dorv::worktrees {

namespace {

constexpr std::string_view kGithubHost = "github.com";

bool state_is(const PrRecord& r, std::string_view s) {
  return common::ascii::iequals(r.state, s);
}

}  // namespace

namespace {

// `gh pr list --json` output, only ever read: every key asked for must be there.
constexpr auto pr_fields_no_base = [](auto& v, auto& o) {
  v("number", o.number);
  v("state", o.state);
  v("headRefName", o.headRefName);
  v("headRefOid", o.headRefOid);
};
// Builds on the shorter list, so a key added there is required in both forms.
constexpr auto pr_fields = [](auto& v, auto& o) {
  pr_fields_no_base(v, o);
  v("baseRefName", o.baseRefName);
};
constexpr strict_json::Fields kPr{"struct PrRecord", pr_fields};
constexpr strict_json::Fields kPrNoBase{"struct PrRecord", pr_fields_no_base};

strict_json::Status read_pr(strict_json::Reader& r, PrRecord& out, bool with_base) {
  return with_base ? kPr.read(r, out) : kPrNoBase.read(r, out);
}

}  // namespace

std::optional<std::vector<PrRecord>> parse_pr_records(std::string_view json, bool with_base) {
  strict_json::Reader r(json);
  std::vector<PrRecord> out;
  auto st = r.read_array([&](strict_json::Reader& r) {
    PrRecord rec;
    auto s = read_pr(r, rec, with_base);
    if (s) out.push_back(std::move(rec));
    return s;
  });
  // Nothing is salvaged from a partial read: records already collected are dropped when the array
  // or the end of the input fails.
  if (!st || !r.finish()) return std::nullopt;
  return out;
}

// Precedence is open, then merged, then closed. Among merged ones the result of head_check decides
// which pull request is reported.
PrEvidence judge_pr_evidence(std::string_view branch,
                             const std::optional<std::vector<PrRecord>>& records,
                             const HeadCheck& head_check) {
  // No list gives the default NoInfo; an empty list reaches None at the end, which says the lookup
  // worked and found nothing.
  if (!records) return {};
  std::vector<const PrRecord*> mine;
  for (const auto& r : *records)
    if (r.headRefName == branch) mine.push_back(&r);
  // An open pull request outweighs merged ones, as a branch name may be used again after a merge.
  for (const auto* r : mine)
    if (state_is(*r, "open")) return {PrState::Open, r->number, Tri::Unknown};
  std::vector<const PrRecord*> merged;
  for (const auto* r : mine)
    if (state_is(*r, "merged")) merged.push_back(r);
  if (!merged.empty()) {
    // Highest number first, so among equal answers the newest pull request is reported.
    std::stable_sort(merged.begin(), merged.end(),
                     [](auto* a, auto* b) { return a->number > b->number; });
    // A Yes ends the search; otherwise Unknown outranks No. With #12 No, #9 Unknown and #7 Yes the
    // result is #7; without #7 it is #9 as Unknown, since a definite No would claim more than was
    // checked.
    std::optional<std::uint64_t> first_unknown, first_not;
    for (const auto* r : merged) {
      // A head id that is not a plain object id is never handed to git.
      Tri t = is_hex_object_id(r->headRefOid) ? head_check(r->headRefOid) : Tri::Unknown;
      if (t == Tri::Yes) return {PrState::Merged, r->number, Tri::Yes};
      if (t == Tri::Unknown && !first_unknown) first_unknown = r->number;
      if (t == Tri::No && !first_not) first_not = r->number;
    }
    if (first_unknown) return {PrState::Merged, *first_unknown, Tri::Unknown};
    // first_not is set here: merged is not empty, and no answer was Yes or Unknown, so they were
    // all No.
    return {PrState::Merged, *first_not, Tri::No};
  }
  std::optional<std::uint64_t> closed;
  // The highest number wins regardless of list order.
  for (const auto* r : mine)
    if (state_is(*r, "closed")) closed = std::max(closed.value_or(0), r->number);
  if (closed) return {PrState::Closed, *closed, Tri::Unknown};
  return {PrState::None, 0, Tri::Unknown};
}

namespace {

// `gh pr list` of every state, narrowed by `selector`, for a GitHub `origin` only.
std::optional<std::vector<PrRecord>> gh_pr_list(const std::filesystem::path& dir,
                                                const std::vector<std::string>& selector,
                                                std::chrono::seconds time_limit) {
  // This lookup has its own 5-second limit, so a call can take that long on top of time_limit.
  auto url = run_command_with_timeout("git", dir.string(), {"remote", "get-url", "origin"},
                                      std::chrono::seconds(5));
  if (!url || url->exit_code != 0 || url->stdout_text.find(kGithubHost) == std::string::npos)
    return std::nullopt;
  // gh lists open pull requests alone by default; merged and closed ones are needed as evidence
  // too.
  std::vector<std::string> args{"pr", "list", "--state", "all"};
  args.insert(args.end(), selector.begin(), selector.end());
  // These names must cover the keys in pr_fields: one missing key makes the whole list unreadable.
  args.insert(args.end(), {"--json", "number,state,headRefName,headRefOid,baseRefName"});
  auto out = run_command_with_timeout("gh", dir.string(), args, time_limit);
  if (!out || out->exit_code != 0) return std::nullopt;
  return parse_pr_records(out->stdout_text, true);
}

}  // namespace

std::optional<std::vector<PrRecord>> list_repo_prs(const std::filesystem::path& dir,
                                                   std::uint32_t limit,
                                                   std::chrono::seconds time_limit) {
  // A repository with more pull requests than limit gives a shortened list, so a branch absent
  // from it may still have one.
  return gh_pr_list(dir, {"--limit", std::to_string(limit)}, time_limit);
}

std::optional<std::vector<PrRecord>> list_branch_prs(const std::filesystem::path& dir,
                                                     const std::string& branch,
                                                     std::chrono::seconds time_limit) {
  return gh_pr_list(dir, {"--head", branch}, time_limit);
}

// Works on what follows the host, so the colon and slash forms are handled alike: ":acme/tool.git"
// and "/acme/tool/" both give "acme/tool".
std::optional<std::string> github_owner_repo(std::string_view url) {
  auto at = url.find(kGithubHost);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(at + kGithubHost.size());
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '/')) rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are gone by now, so "tool.git/" loses its suffix as well.
  if (rest.size() >= 4 && rest.ends_with(".git")) rest.remove_suffix(4);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto owner = rest.substr(0, slash), repo = rest.substr(slash + 1);
  // Exactly two non-empty parts are accepted: "acme/" and "acme/tool/pulls" give none.
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos)
    return std::nullopt;
  return std::string(owner) + "/" + std::string(repo);
}

}  // namespace dorv::worktrees
