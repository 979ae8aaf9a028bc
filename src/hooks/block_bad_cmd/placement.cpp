/*
 * Decides whether a git clone or git worktree add may create its checkout where it asks to, and
 * words the refusal when it may not. A parsed statement is first classified; a resolved target is
 * then compared with the folders allowed for its kind, and the outcome is either a refusal text or
 * an entry in the caller's verdict. For a misplaced worktree the statement's own words are rebuilt
 * into a command that lands under the worktree root, which goes into the refusal as its example.
 * Apart from that verdict no state is kept between calls, though finding a repository root and
 * building a suggestion look at the disk.
 */
#include "hooks/block_bad_cmd/placement.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "hooks/block_bad_cmd/project_hooks.hpp"
#include "hooks/block_bad_cmd/worktree_hooks.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;
namespace cw = block_bad_cmd_claude_worktrees;

namespace {

// The Windows extended-length prefix must go first, since after the replacement it would no longer
// match: \\?\C:\a becomes C:/a.
std::string forward_slashes(std::string text) {
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The text of a one-line git pointer file ("gitdir: <path>", "<path>"), trimmed.
std::optional<std::string> pointer_file(const fs::path& p, std::string_view prefix) {
  auto text = common::read_file(p, 64 * common::kKiB);
  if (!text) return std::nullopt;
  std::string_view v = common::ascii::trim(*text);
  // With an empty prefix the whole trimmed text is the path. Otherwise a file that lacks the
  // prefix, or holds nothing after it, counts as no pointer.
  if (!prefix.empty()) {
    if (!v.starts_with(prefix)) return std::nullopt;
    v = common::ascii::trim(v.substr(prefix.size()));
  }
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::string bypass(std::string_view rule) {
  return bypass_text(rule);
}

// An accepted DORV_BAD_CMD_OVERRIDE for the rule lets the command pass, with a log line.
bool overridden(std::string_view rule, std::string_view what, std::string_view value,
                BadCommandVerdict& verdict) {
  // Without an accepted reason the caller goes on to refuse; with one, the log line is left in the
  // verdict.
  auto reason = check_bad_cmd_override(rule);
  if (!reason) return false;
  verdict.log_lines.push_back(
      fmt::format("BAD_CMD_OVERRIDE accepted rule={} reason={} {}={}", rule, *reason, what, value));
  return true;
}

}  // namespace

// A cheap substring test in any letter case. It may say yes to an unrelated word such as cyclone,
// so a yes only means that the command deserves a closer look.
bool mentions_clone_or_worktree(std::string_view command) {
  const std::string lower = common::ascii::lower(command);
  return lower.find("clone") != std::string::npos || lower.find("worktree") != std::string::npos;
}

// Walks up from dir to the first .git. A .git folder marks the root itself; a .git file is
// followed to the main repository, so a linked worktree gives the main checkout's root and not its
// own. None when the top is reached.
std::optional<fs::path> repository_root_of(const fs::path& dir) {
  std::error_code ec;
  for (fs::path d = dir.lexically_normal();; d = d.parent_path()) {
    const fs::path dot_git = d / ".git";
    auto st = fs::symlink_status(dot_git, ec);
    if (!ec && fs::is_directory(st)) return d;
    if (!ec && fs::is_regular_file(st)) {
      auto gitdir = pointer_file(dot_git, "gitdir:");
      if (!gitdir) return d;
      fs::path g(*gitdir);
      if (g.is_relative()) g = d / g;
      fs::path common = g;
      // A worktree's git folder names the shared one in commondir, usually relative to itself. For
      // example, gitdir /r/.git/worktrees/x with commondir ../.. gives /r/.git/worktrees/x/../..
      // here.
      if (auto c = pointer_file(g / "commondir", "")) {
        fs::path cp(*c);
        common = cp.is_relative() ? g / cp : cp;
      }
      common = common.lexically_normal();
      // Normalising a path that ends in .. leaves a trailing slash, as in /r/.git/, whose filename
      // is empty. One parent step removes the slash, so that the next one gives /r and not
      // /r/.git.
      if (common.filename().empty()) common = common.parent_path();
      return common.parent_path();
    }
    if (d == d.parent_path() || d.empty()) return std::nullopt;
  }
}

std::optional<fs::path> sibling_extern_dir(const fs::path& root) {
  auto dirs = extern_repo_dirs(root);
  if (dirs.size() < 2) return std::nullopt;
  return dirs.front();
}

// An empty word becomes a pair of quotes, because it would otherwise vanish from the command line.
std::string shell_quote_word(std::string_view text) {
  if (text.empty()) return "\"\"";
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return common::ascii::is_alnum(c) ||
           std::string_view("/._-:~+@,=").find(c) != std::string_view::npos;
  });
  return plain ? std::string(text) : "\"" + std::string(text) + "\"";
}

// Gives indexes and not words, so that a caller can replace a word in place. With -b valued, the
// words -b x ../p main give 2 and 3.
std::vector<std::size_t> collect_positional_args(const std::vector<std::string>& words,
                                                 const std::vector<std::string_view>& valued) {
  std::vector<std::size_t> out;
  bool rest = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest || !w.starts_with("-")) {
      out.push_back(i);
      continue;
    }
    if (w == "--") {
      rest = true;
      continue;
    }
    // An option written as --reason=x carries its own value, so the word after it must not be
    // skipped.
    if (w.find('=') != std::string::npos) continue;
    if (std::find(valued.begin(), valued.end(), w) != valued.end()) ++i;
  }
  return out;
}

std::vector<std::string> pick_words(const std::vector<std::string>& words,
                                    const std::vector<std::size_t>& indexes) {
  std::vector<std::string> out;
  for (auto i : indexes)
    if (i < words.size()) out.push_back(words[i]);
  return out;
}

// Puts -C before the subcommand, where git takes it as a global option: git worktree add p with
// index 1 and dir /r becomes git -C /r worktree add p. Only dir is quoted here; the words are
// joined as given.
std::string render_git_command(const std::vector<std::string>& words,
                               const std::optional<std::string>& dir, std::size_t worktree_index) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (dir && i == worktree_index)
      out += (out.empty() ? "" : " ") + std::string("-C ") + shell_quote_word(*dir);
    out += (out.empty() ? "" : " ") + words[i];
  }
  return out;
}

fs::path free_worktree_path(const fs::path& root, std::string_view repo_name,
                            std::string_view folder_name) {
  return free_worktree_dir(root, repo_name, folder_name);
}

std::optional<cw::WorktreeSuggestion> suggest_worktree_add(const shell_ast::ShellCommand& statement,
                                                           std::string_view hook_cwd,
                                                           const fs::path& worktree_root,
                                                           std::string_view repo_name) {
  std::vector<std::string> words;
  for (const auto& w : statement.words) {
    // A word whose value is known only at run time cannot be repeated faithfully, so there is no
    // suggestion at all.
    if (!w.is_literal()) return std::nullopt;
    words.push_back(w.text);
  }
  std::size_t i = 0;
  while (i + 1 < words.size() && !(words[i] == "worktree" && words[i + 1] == "add")) ++i;
  if (i + 1 >= words.size()) return std::nullopt;
  const std::vector<std::string> after(words.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                       words.end());
  const auto positional = collect_positional_args(after, {"-b", "-B", "--reason"});
  if (positional.empty()) return std::nullopt;
  // Turns an index within after back into one within words. For git worktree add ../x, i is 1 and
  // the first positional is 0, so the path is word 3.
  const std::size_t path_at = i + 2 + positional.front();
  std::string_view path_word = words[path_at];
  // Trailing separators go first, or ../x/ would give an empty folder name instead of x.
  while (!path_word.empty() && (path_word.back() == '/' || path_word.back() == '\\'))
    path_word.remove_suffix(1);
  const auto cut = path_word.find_last_of("/\\");
  const std::string folder(cut == std::string_view::npos ? path_word : path_word.substr(cut + 1));
  words[path_at] = shell_quote_word(
      forward_slashes(free_worktree_path(worktree_root, repo_name, folder).string()));
  // The suggestion has to work from the hook's cwd. When the statement runs in another folder and
  // has no -C of its own, that folder is added as one; a failed equivalence check counts as
  // another folder.
  std::optional<std::string> dir;
  if (statement.cwd.is_literal() && !statement.cwd.text.empty()) {
    std::error_code ec;
    const fs::path a = fs::path(statement.cwd.text).lexically_normal();
    const fs::path b = fs::path(std::string(hook_cwd)).lexically_normal();
    const bool same = a == b || fs::equivalent(a, b, ec);
    const bool has_c = std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i),
                                 "-C") != words.begin() + static_cast<std::ptrdiff_t>(i);
    if (!same && !has_c) dir = forward_slashes(statement.cwd.text);
  }
  cw::WorktreeSuggestion s;
  const bool names_branch = std::any_of(after.begin(), after.end(), [](const std::string& w) {
    return one_of(w, {"--detach", "--orphan", "-b", "-B", "-d"});
  });
  // Given a path alone, git names the branch after the path's last folder, and the suggested path
  // may end differently. The branch is therefore spelled out from the folder first asked for:
  // ../fix gives -b fix, and the alternative passes fix as an existing branch.
  if (positional.size() == 1 && !names_branch) {
    const std::string branch = shell_quote_word(folder);
    auto with_branch = words;
    with_branch.insert(with_branch.begin() + static_cast<std::ptrdiff_t>(path_at + 1),
                       {"-b", branch});
    auto existing = words;
    existing.insert(existing.begin() + static_cast<std::ptrdiff_t>(path_at + 1), branch);
    s.command = render_git_command(with_branch, dir, i);
    s.branch = branch;
    s.alternative = render_git_command(existing, dir, i);
  } else {
    s.command = render_git_command(words, dir, i);
  }
  return s;
}

// A returned text is the refusal. None means that the statement creates no checkout, or that its
// creation may go ahead.
std::optional<std::string> check_checkout_placement(const shell_ast::ShellCommand& statement,
                                                    const BadCommandContext& ctx,
                                                    BadCommandVerdict& verdict) {
  const auto creation = cw::classify_checkout_creation(statement, ctx.cwd);
  if (std::holds_alternative<cw::NoCreation>(creation)) return std::nullopt;
  if (auto* unknown = std::get_if<cw::IndeterminateCreation>(&creation)) {
    const bool clone = unknown->kind == "git-clone";
    const std::string_view rule = clone ? kCloneRule : kWorktreeRule;
    // Without the root that the rule measures against, there is nothing to enforce, so even an
    // unknown destination passes. Nothing is recorded on this road, as there is no target to
    // record.
    if (!(clone ? ctx.repo_root : ctx.worktrees_root)) return std::nullopt;
    if (overridden(rule, "command", statement.text, verdict)) return std::nullopt;
    return fmt::format(
        "`{}` creates a checkout whose program or destination depends on a value only known when "
        "it runs, so the hook cannot verify where it lands. Spell the destination out literally. "
        "{}",
        statement.text, bypass(rule));
  }
  const auto& made = std::get<cw::ResolvedCreation>(creation);
  if (made.kind == "git-clone" && ctx.repo_root) {
    const auto dirs = extern_repo_dirs(fs::path(*ctx.repo_root));
    if (!path_within_any(made.target, dirs)) {
      if (overridden(kCloneRule, "path", made.target, verdict)) {
        // An override lifts the refusal but not the record: the creation is still noted with its
        // real target.
        verdict.checkout_creations.push_back({made.kind, made.target});
        return std::nullopt;
      }
      return fmt::format(
          "git clone outside this repo's extern directory is discouraged: cross-repo checkouts "
          "belong beside the repo, at {}/<name>, so dorv can reclaim them and so linters and build "
          "scripts pointed at the repo never walk into them. {}",
          forward_slashes(dirs.front().string()), bypass(kCloneRule));
    }
  } else if (made.kind == "git-worktree-add" && ctx.worktrees_root) {
    std::vector<fs::path> dirs{fs::path(*ctx.worktrees_root)};
    // Worktrees under the repository's own .dorv/grind/worktrees are accepted too, when the
    // repository is known.
    if (ctx.repo_root) dirs.push_back(fs::path(*ctx.repo_root) / ".dorv" / "grind" / "worktrees");
    if (!path_within_any(made.target, dirs)) {
      if (overridden(kWorktreeRule, "path", made.target, verdict)) {
        verdict.checkout_creations.push_back({made.kind, made.target});
        return std::nullopt;
      }
      const std::string root = forward_slashes(*ctx.worktrees_root);
      const fs::path named = ctx.repo_root ? fs::path(*ctx.repo_root) : fs::path(made.base);
      std::string repo = named.filename().string();
      std::string example;
      // The generic example serves when the statement cannot be rebuilt, for instance because one
      // of its words is not literal.
      if (auto s = suggest_worktree_add(statement, ctx.cwd, fs::path(*ctx.worktrees_root), repo))
        example = cw::render_worktree_suggestion(*s);
      else
        example = fmt::format(
            " For example: `git worktree add {}/<repo>-wt-<name> -b <branch> origin/main`.", root);
      return fmt::format(
          "git worktree add outside dorv's worktree root is not allowed: {} would never be "
          "reclaimed. Worktrees go in {}/<repo>-wt-<name>, where the daemon reclaims them once "
          "their work lands.{} {}",
          forward_slashes(made.target), root, example, bypass(kWorktreeRule));
    }
  }
  // Reached by a target in an allowed folder, and also by a creation whose root is absent from the
  // context and so went unchecked.
  verdict.checkout_creations.push_back({made.kind, made.target});
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd
