/*
 * Judges commands that delete through safe-rm and refuses, with a text, those that reach outside
 * the area the profile grants. check_deletion_caps splits the command into word lists, classifies
 * each of them, derives one scope from the profile's rule set and turns that scope into root
 * paths. The literal part of each operand is then compared with these roots, by path text after
 * normalisation. A builder role that passes gets DeletionNotApplicable, so this step refuses its
 * commands but does not approve them; another role gets DeletionAllowed when every part of the
 * command is an accepted safe-rm call.
 */
#include "guards/block_bad_cmd_grind_caps/deletion_caps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "guards/block_bad_cmd_cd/cd.hpp"
#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_grind_caps {

namespace fs = std::filesystem;

namespace {

// A label that deletion_rules_of_profile inserts must also stand here, or that function fails with
// "unknown deletion rule".
constexpr std::string_view kLabels[] = {"delete/rm.redirect",     "delete/rmdir.redirect",
                                        "delete/unlink.redirect", "delete/find-delete.refuse",
                                        "delete/safe-rm",         "delete/roots.session",
                                        "delete/roots.checkout",  "delete/roots.task-dirs"};

// The roles that may delete broadly and whose other rules still judge a command.
bool is_builder_role(std::string_view role) {
  return role == "grind-worker" || role == "grind-chaperone" || role == "grind-integrator";
}

// Resolves "." and ".." by text alone: "/r/a/../b/" becomes "/r/b". The has_relative_path test
// leaves "/" as it is.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last element; roots compare without it.
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

// Compares whole components, so "/r/ab" is not under "/r/a". Both paths must already be
// normalised. equal is written only when the result is true, so callers initialise it.
bool under_or_equal(const fs::path& q, const fs::path& root, bool& equal) {
  auto qi = q.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++qi) {
    if (ri->empty()) continue;
    if (qi == q.end() || *qi != *ri) return false;
  }
  equal = qi == q.end();
  return true;
}

bool has_glob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// The components of the operand up to the first one holding a glob character.
fs::path literal_part(std::string_view operand) {
  fs::path out;
  std::size_t start = 0;
  if (!operand.empty() && operand.front() == '/') out = "/";
  for (std::size_t i = 0; i <= operand.size(); ++i) {
    if (i < operand.size() && operand[i] != '/') continue;
    std::string_view c = operand.substr(start, i - start);
    start = i + 1;
    if (c.empty()) continue;
    if (has_glob(c)) break;
    out /= std::string(c);
  }
  return out;
}

}  // namespace

// Starts from the session rules and swaps the root rule by profile; a number outside 1 to 6 keeps
// the session set. Profiles 4 to 6 lose safe-rm but keep the session root, so a reader of the set
// must test safe-rm first.
common::Result<std::set<std::string>> deletion_rules_of_profile(int profile) {
  std::set<std::string> set = {"delete/rm.redirect",     "delete/rmdir.redirect",
                               "delete/unlink.redirect", "delete/find-delete.refuse",
                               "delete/safe-rm",         "delete/roots.session"};
  if (profile == 1) {
    set.insert("delete/roots.checkout");
    set.erase("delete/roots.session");
  } else if (profile == 2 || profile == 3) {
    set.insert("delete/roots.task-dirs");
    set.erase("delete/roots.session");
  } else if (profile >= 4 && profile <= 6) {
    set.erase("delete/safe-rm");
  }
  for (const auto& label : set)
    if (std::find(std::begin(kLabels), std::end(kLabels), label) == std::end(kLabels))
      return common::fail(fmt::format("unknown deletion rule {}", label));
  return set;
}

common::Result<DeletionScope> deletion_scope_of_profile(int profile) {
  auto set = DORV_TRY(deletion_rules_of_profile(profile));
  if (!set.contains("delete/safe-rm")) return DeletionScope::none;
  std::vector<DeletionScope> found;
  if (set.contains("delete/roots.session")) found.push_back(DeletionScope::session);
  if (set.contains("delete/roots.checkout")) found.push_back(DeletionScope::checkout);
  if (set.contains("delete/roots.task-dirs")) found.push_back(DeletionScope::task_paths);
  // No root or several roots is an error; choosing one silently could widen the area.
  if (found.size() != 1)
    return common::fail(fmt::format("profile {} must select exactly one deletion scope", profile));
  return found.front();
}

// {"-r", "a", "--", "-b"} gives {"a", "-b"}. Dash words after an operand are dropped as well, as
// long as no "--" came before.
Words operands_after_options(const Words& words) {
  Words out;
  bool options = true;
  for (const auto& w : words) {
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.starts_with("-")) continue;
    out.push_back(w);
  }
  return out;
}

SafeRmCall classify_safe_rm_call(const Words& raw) {
  Words w = strip_gh_repo_option(raw);
  // Wrappers (nohup, sudo, timeout, env ...) run the command after them, so the caps judge that
  // command. Under xargs the paths come from standard input and cannot be judged.
  std::vector<shell_ast::ShellWord> literal;
  literal.reserve(w.size());
  for (const auto& word : w) literal.push_back(shell_ast::ShellWord::literal(word));
  const std::size_t start = shell_ast::command_words::skip_command_wrappers(literal);
  bool via_xargs = false;
  for (std::size_t i = 0; i < start; ++i)
    if (shell_ast::command_words::unquoted_basename_lower(w[i]) == "xargs") via_xargs = true;
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(start));
  if (w.empty()) return NotSafeRm{};
  // Must come before the plain safe-rm cases: `xargs safe-rm a` shows the operand a, but xargs
  // appends further paths that these words do not show.
  if (via_xargs && (program_key(w[0]) == "safe-rm" ||
                    (w.size() >= 2 && is_self_invocation(w[0]) && w[1] == "safe-rm")))
    return SafeRmFromInput{};
  if (program_key(w[0]) == "safe-rm")
    return SafeRmPaths{operands_after_options(Words(w.begin() + 1, w.end()))};
  // A self-invocation takes two words, the program and "safe-rm", so its operands start at index
  // 2.
  if (w.size() >= 2 && is_self_invocation(w[0]) && w[1] == "safe-rm")
    return SafeRmPaths{operands_after_options(Words(w.begin() + 2, w.end()))};
  if (program_key(w[0]) == "find") {
    bool exec_safe_rm = false;
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      if ((w[i] == "-exec" || w[i] == "-execdir") && program_key(w[i + 1]) == "safe-rm")
        exec_safe_rm = true;
    if (exec_safe_rm) {
      Words starts;
      // The starting points end at the first expression word: `find a b -name x -exec safe-rm {}
      // +` gives {a, b}. A find with no starting point gives an empty list, which
      // check_deletion_caps refuses.
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i].starts_with("-") || w[i].starts_with("(") || w[i].starts_with("!")) break;
        starts.push_back(w[i]);
      }
      return SafeRmFindExec{std::move(starts)};
    }
  }
  return NotSafeRm{};
}

// Only tasks whose worktree is this checkout contribute roots, so the files of a task in another
// worktree open nothing here. The result may be empty.
std::vector<fs::path> task_deletion_roots(const std::vector<GrindTask>& tasks,
                                          const fs::path& checkout_root) {
  std::vector<fs::path> out;
  const fs::path root = normal(checkout_root);
  for (const auto& t : tasks) {
    if (normal(fs::path(t.worktree)) != root) continue;
    for (const auto& f : t.files) out.push_back(normal(fs::path(t.worktree) / f));
  }
  return out;
}

DeletionDecision check_deletion_caps(std::string_view role, int profile, std::string_view command,
                                     const GrindCaps& caps, std::string_view cwd) {
  auto lists = block_bad_cmd_pr_checks::command_word_lists(command);
  auto* words = std::get_if<block_bad_cmd_pr_checks::WordLists>(&lists);
  if (!words) return DeletionNotApplicable{};
  std::vector<SafeRmCall> calls;
  bool any = false;
  for (const auto& l : *words) {
    // All parts are classified before the profile is looked at, so a command without safe-rm
    // leaves before any scope is worked out.
    calls.push_back(classify_safe_rm_call(l));
    if (!std::holds_alternative<NotSafeRm>(calls.back())) any = true;
  }
  if (!any) return DeletionNotApplicable{};
  auto scope = deletion_scope_of_profile(profile);
  if (!scope) return DeletionNotApplicable{};
  if (*scope == DeletionScope::none) return fmt::format("{} may not delete", role);

  const fs::path dir = normal(fs::path(std::string(cwd)));
  fs::path checkout = dir;
  if (auto git = block_bad_cmd_cd::find_enclosing_git_dir(dir)) checkout = normal(*git);
  std::vector<fs::path> roots;
  if (*scope == DeletionScope::task_paths) roots = task_deletion_roots(caps.tasks, checkout);
  // Still empty for the session and checkout scopes, which both use the checkout, and for a task
  // scope in which no task of this worktree lists a file.
  if (roots.empty()) roots.push_back(checkout);
  std::string roots_text;
  for (const auto& r : roots) roots_text += (roots_text.empty() ? "" : ", ") + r.string();

  const bool builder = is_builder_role(role);
  for (const auto& call : calls) {
    if (std::holds_alternative<NotSafeRm>(call)) {
      // DeletionAllowed speaks for the whole command, so for other roles a part that is not
      // safe-rm rules it out. For a builder the other rules judge that part.
      if (builder) continue;
      return DeletionNotApplicable{};
    }
    if (std::holds_alternative<SafeRmFromInput>(call))
      return fmt::format("{} may not pass paths to safe-rm through xargs; name each path", role);
    const bool find_exec = std::holds_alternative<SafeRmFindExec>(call);
    if (find_exec && !builder)
      return fmt::format("{} may not run `find -exec` deletions; name each path to safe-rm", role);
    const Words& operands = find_exec ? std::get<SafeRmFindExec>(call).starting_points
                                      : std::get<SafeRmPaths>(call).operands;
    if (operands.empty()) return fmt::format("{} must name the paths to delete", role);
    for (const auto& p : operands) {
      const bool glob = has_glob(p);
      // The shell would rewrite a word with these characters, so "$D/x" or "~/x" does not show its
      // real path. Globs are left to builders, whose literal part is still checked below.
      if (p.find_first_of("$`\\{}~") != std::string::npos || (glob && !builder))
        return fmt::format("{} may pass only literal paths to safe-rm, not {}", role, p);
      fs::path lit = literal_part(p);
      const fs::path q = normal(lit.is_absolute() ? lit : dir / lit);
      bool accepted = false;
      for (const auto& r : roots) {
        bool equal = false;
        if (under_or_equal(q, r, equal) && (!equal || glob || find_exec)) accepted = true;
      }
      if (!accepted)
        return fmt::format("{} may delete only under {}; {} is outside", role, roots_text, p);
    }
  }
  if (builder) return DeletionNotApplicable{};
  return DeletionAllowed{};
}

}  // namespace dorv::block_bad_cmd_grind_caps
