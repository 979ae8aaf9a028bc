/*
 * Refuses a `git diff` against the upstream when HEAD no longer descends from it, and proposes a
 * better range. Cheap tests come first: the text must mention the upstream and split into words
 * with a matching diff among them. Only then is git run, first to confirm the staleness and then
 * to find a base branch and its merge base. When a step of that second part fails, the refusal
 * still stands but names only the helper tool.
 */
#include "guards/block_bad_cmd_pr_checks/stale_upstream.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "entry/main/checkout.hpp"

namespace dorv::block_bad_cmd_pr_checks {

namespace fs = std::filesystem;
using block_bad_cmd_pr_checks::GuardRefusal;

namespace {

constexpr std::string_view kCode = "STALE-UPSTREAM-BLOCKED";
constexpr std::string_view kLead =
    "`@{upstream}` is stale: HEAD does not descend from it (a rebase or force-push moved the "
    "branch), so this range would include the whole rebase delta.";

// Trimmed output of a git run that exited 0; none for every failure.
std::optional<std::string> git(const fs::path& dir, std::vector<std::string> args) {
  auto r = main::run_git(dir, args);
  if (!r) return std::nullopt;
  return std::string(common::ascii::trim(*r));
}

GuardRefusal short_refusal() {
  return {std::string(kCode),
          fmt::format("{} Run `\"$DORV_EXE\" tool run git/review_range.py` for the correct range "
                      "(#1301).",
                      kLead)};
}

}  // namespace

bool is_upstream_diff(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  std::string_view first = words[0];
  if (auto p = first.find_last_of("/\\"); p != std::string_view::npos) first.remove_prefix(p + 1);
  if (first != "git" && first != "git.exe") return false;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty()) return false;
    // The option's value is skipped too, so `git -C dir diff` still reaches `diff`.
    if (w == "-C" || w == "-c") {
      ++i;
      continue;
    }
    if (w.front() != '-') break;
  }
  if (i >= words.size() || words[i] != "diff") return false;
  for (++i; i < words.size(); ++i) {
    // Compared in lower case and as a substring, so `@{U}...HEAD` and `main@{upstream}` both
    // match.
    std::string l = common::ascii::lower(words[i]);
    if (l.find("@{upstream}") != std::string::npos || l.find("@{u}") != std::string::npos)
      return true;
  }
  return false;
}

std::optional<GuardRefusal> check_stale_upstream(std::string_view command, std::string_view cwd) {
  // The shared prefix of `@{u}` and `@{upstream}` covers both spellings and avoids parsing nearly
  // every other command.
  if (common::ascii::lower(command).find("@{u") == std::string::npos) return std::nullopt;
  auto lists = block_bad_cmd_pr_checks::command_word_lists(command);
  auto* words = std::get_if<block_bad_cmd_pr_checks::WordLists>(&lists);
  // Text that cannot be split into plain words is let through.
  if (!words) return std::nullopt;
  bool found = false;
  for (const auto& w : *words)
    if (is_upstream_diff(w)) {
      found = true;
      break;
    }
  if (!found) return std::nullopt;
  const fs::path dir{std::string(cwd)};
  auto upstream = git(dir, {"rev-parse", "--verify", "--quiet", "@{upstream}"});
  // A branch without an upstream has nothing to be stale against.
  if (!upstream || upstream->empty()) return std::nullopt;
  // merge-base exits 0 when the upstream is an ancestor of HEAD, which is the healthy case;
  // run_git then returns a value and the command passes.
  if (main::run_git(dir, {"merge-base", "--is-ancestor", *upstream, "HEAD"})) return std::nullopt;
  std::optional<std::string> base;
  // The remote's recorded default branch is preferred, then origin/main, then origin/master.
  if (auto head = git(dir, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"});
      head && !head->empty())
    base = *head;
  else if (git(dir, {"rev-parse", "--verify", "--quiet", "origin/main"}))
    base = "origin/main";
  else if (git(dir, {"rev-parse", "--verify", "--quiet", "origin/master"}))
    base = "origin/master";
  if (!base) return short_refusal();
  auto merge_base = git(dir, {"merge-base", *base, "HEAD"});
  if (!merge_base || merge_base->empty()) return short_refusal();
  // Comparing the merge base directly with HEAD gives the same changes as the three-dot range
  // suggested below, since that commit is already an ancestor of HEAD.
  auto summary = git(dir, {"diff", "--shortstat", *merge_base, "HEAD"});
  if (!summary) return short_refusal();
  // Twelve digits keep the suggested command short.
  const std::string range = merge_base->substr(0, 12) + "...HEAD";
  return GuardRefusal{
      std::string(kCode),
      fmt::format("{} Use `git diff {}` instead ({}), or run `\"$DORV_EXE\" tool run "
                  "git/review_range.py` for the pinned SHAs (#1301).",
                  kLead, range, *summary)};
}

}  // namespace dorv::block_bad_cmd_pr_checks
