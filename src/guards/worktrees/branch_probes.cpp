/*
 * Asks git short questions about a checkout and turns the answers into optional values, three-way
 * results and patch texts. The queries go through two local helpers, and a command that cannot be
 * run or fails becomes none, Unknown or an empty list instead of an error. The patch match builds
 * on the rest: it finds the merge base with the default branch, reduces the branch's whole diff to
 * a normalized text, and compares that with the text of single commits on the default branch.
 */
#include "guards/worktrees/branch_probes.hpp"

#include <sstream>

#include "common/decimal.hpp"
#include "common/hex.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

std::optional<CommandOutput> git(const fs::path& dir, const std::vector<std::string>& args) {
  return run_command_with_timeout("git", dir.string(), args, std::chrono::seconds(5));
}

// Merges "could not be run" and "exited non-zero" into none. A caller for which the exit code
// itself is an answer must use git() directly.
std::optional<std::string> ok(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = git(dir, args);
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::move(out->stdout_text);
}

}  // namespace

bool is_hex_object_id(std::string_view t) {
  return (t.size() == 40 || t.size() == 64) && common::hex::all_digits(t);
}

std::optional<std::string> resolve_default_branch(const fs::path& dir) {
  // origin/HEAD is a symbolic ref that need not exist in a clone, so two usual names are tried
  // after it. The result keeps its remote prefix, as in "origin/main".
  if (auto o = ok(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
      o && !trim(*o).empty())
    return std::string(trim(*o));
  for (auto name : {"origin/main", "origin/master"})
    if (ok(dir, {"rev-parse", "--verify", "--quiet", name})) return std::string(name);
  return std::nullopt;
}

// A detached HEAD is not a symbolic ref, so git fails and the result is none.
std::optional<std::string> current_branch(const fs::path& dir) {
  auto o = ok(dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!o || trim(*o).empty()) return std::nullopt;
  return std::string(trim(*o));
}

// Splits at the NUL byte and strips the prefix: with prefix "refs/heads/", the name
// "refs/heads/fix" followed by NUL and an id gives "fix" and that id.
std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view prefix,
                                                                  std::string_view line) {
  auto nul = line.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  auto name = line.substr(0, nul);
  if (!name.starts_with(prefix)) return std::nullopt;
  return std::pair{std::string(name.substr(prefix.size())), std::string(line.substr(nul + 1))};
}

std::vector<std::pair<std::string, std::string>> list_refs(const fs::path& dir,
                                                           std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  // git writes %00 as a NUL byte, which cannot occur in a ref name. A failed call returns the same
  // empty list as a prefix without refs.
  auto o = ok(dir, {"for-each-ref", "--format=%(refname)%00%(objectname)", std::string(prefix)});
  if (!o) return out;
  std::istringstream in(*o);
  for (std::string line; std::getline(in, line);)
    if (auto r = parse_ref_line(prefix, line)) out.push_back(std::move(*r));
  return out;
}

Tri is_ancestor_or_same(const fs::path& dir, const std::string& ancestor,
                        const std::string& descendant) {
  if (ancestor == descendant) return Tri::Yes;
  // Exit code 1 is git's plain "no"; higher codes mean an error such as an unknown object, and
  // must not be read as "not an ancestor".
  auto out = git(dir, {"merge-base", "--is-ancestor", ancestor, descendant});
  if (!out) return Tri::Unknown;
  if (out->exit_code == 0) return Tri::Yes;
  if (out->exit_code == 1) return Tri::No;
  return Tri::Unknown;
}

std::optional<AheadOfDefault> ahead_of_default(const fs::path& dir, const std::string& tip) {
  auto def = resolve_default_branch(dir);
  if (!def) return std::nullopt;
  auto base = ok(dir, {"merge-base", *def, tip});
  if (!base) return std::nullopt;
  std::string mb(trim(*base));
  // Counts the commits reachable from the tip but not from the merge base; 0 means that the branch
  // has nothing of its own.
  auto count = ok(dir, {"rev-list", "--count", mb + ".." + tip});
  if (!count) return std::nullopt;
  auto n = common::parse_decimal<std::uint64_t>(trim(*count), common::LeadingPlus::allowed);
  if (!n) return std::nullopt;
  return AheadOfDefault{*def, mb, *n};
}

DirtyStatus probe_dirty_status(const fs::path& dir) {
  auto o = ok(dir, {"--no-optional-locks", "status", "--porcelain=v1", "--untracked-files=normal",
                    "--ignore-submodules=none"});
  // A failed status leaves both fields Unknown, so it cannot pass for a checkout without changes.
  if (!o) return {};
  DirtyStatus s{Tri::No, Tri::No};
  std::istringstream in(*o);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    if (trim(line).empty()) continue;
    if (line.size() >= 2 && line.starts_with("??"))
      s.untracked = Tri::Yes;
    else
      s.tracked = Tri::Yes;
  }
  return s;
}

// Drops the lines that vary with the base a change is applied to: blob ids and hunk positions. "@@
// -3 +3 @@", "-a", "+b" becomes "-a", "+b", joined by a newline with none at the end.
std::string normalize_patch(std::string_view diff) {
  std::string out;
  bool first = true;
  while (!diff.empty()) {
    auto nl = diff.find('\n');
    auto line = diff.substr(0, nl);
    diff = nl == std::string_view::npos ? std::string_view() : diff.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("index ") || line.starts_with("@@")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::optional<std::string> commit_patch_fingerprint(const fs::path& dir,
                                                    const std::string& commit) {
  // A root commit has no parent, so commit^ fails to resolve and the fingerprint is none.
  auto o = ok(dir, {"diff", "-U0", "--no-color", "--no-ext-diff", commit + "^", commit});
  if (!o) return std::nullopt;
  return normalize_patch(*o);
}

std::optional<std::string> cached_commit_patch_fingerprint(FingerprintMemo& memo,
                                                           const fs::path& dir,
                                                           const std::string& commit) {
  auto it = memo.find(commit);
  // Failures are stored too, so a commit without a fingerprint is not asked about twice. The key
  // is the commit alone, so one memo must serve one repository.
  if (it == memo.end()) it = memo.emplace(commit, commit_patch_fingerprint(dir, commit)).first;
  return it->second;
}

Tri find_patch_match(const fs::path& dir, const std::string& tip,
                     const FingerprintSource& fingerprint) {
  auto ahead = ahead_of_default(dir, tip);
  if (!ahead) return Tri::Unknown;
  if (ahead->ahead == 0) return Tri::No;
  auto diff = ok(dir, {"diff", "-U0", "--no-color", "--no-ext-diff", ahead->merge_base, tip});
  if (!diff) return Tri::Unknown;
  auto mine = normalize_patch(*diff);
  // An empty net diff would equal the fingerprint of any commit that changes nothing, so it never
  // counts as a match.
  if (trim(mine).empty()) return Tri::No;
  // Looks at no more than 100 commits that the default branch gained since the merge base, so No
  // can also mean that the match lies further back.
  auto candidates = ok(dir, {"rev-list", "--no-merges", "--max-count", "100",
                             ahead->merge_base + ".." + ahead->default_branch});
  if (!candidates) return Tri::Unknown;
  std::istringstream in(*candidates);
  for (std::string id; in >> id;)
    if (auto f = fingerprint(id); f && *f == mine) return Tri::Yes;
  return Tri::No;
}

}  // namespace dorv::worktrees
