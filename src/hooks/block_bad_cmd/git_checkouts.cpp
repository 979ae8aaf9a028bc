/*
 * Works out which directories the git calls in a shell command would act on, and turns a claim on
 * such a directory into a refusal text. checkout_targets parses the command and has
 * resolve_git_checkout replay each git call's path options over its starting directory;
 * check_checkout_claim then asks the presence client about one directory. The two halves treat
 * doubt differently: a path that cannot be known from the text gives a refusal, while a failed
 * claim lookup lets the command through with a note on stderr.
 */
#include "hooks/block_bad_cmd/git_checkouts.hpp"
#include "runner/checkout_presence/client.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/main/home.hpp"
#include "core/state_paths.hpp"
#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingPath = "missing Git path option value";

fs::path joined(const fs::path& base, std::string_view word) {
  fs::path p{std::string(word)};
  return p.is_absolute() ? p : base / p;
}

}  // namespace

// Exact, case-sensitive match; with this test, a call such as `git status` resolves to
// NotRelevant.
bool is_checkout_mutating_git_subcommand(std::string_view w) {
  for (std::string_view s : {"reset", "stash", "merge", "checkout", "switch", "commit", "rebase"})
    if (w == s) return true;
  return false;
}

// Three outcomes: monostate when the variable is not set here, its text (possibly empty, which
// still counts as set), or a refusal when the value is not literal.
std::variant<std::monostate, std::string, CheckoutRefusal> git_env_override(
    const std::vector<std::string>& before_git, const shell_ast::ShellCommand& cmd,
    std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  // Words before git are searched first and from the right, so the assignment nearest git wins:
  // `GIT_DIR=a env GIT_DIR=b git` gives b.
  for (auto it = before_git.rbegin(); it != before_git.rend(); ++it)
    if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
  for (auto it = cmd.assignments.rbegin(); it != cmd.assignments.rend(); ++it) {
    if (it->name != name) continue;
    if (it->value.is_literal()) return it->value.text;
    return CheckoutRefusal{
        fmt::format("cannot verify Git checkout: {} is only known when the command runs", name)};
  }
  return std::monostate{};
}

GitCheckout resolve_git_checkout(const shell_ast::ShellCommand& cmd,
                                 const std::vector<std::string>& git_argv,
                                 const SubcommandTest& test) {
  std::vector<std::string> words;
  for (const auto& w : cmd.words) words.push_back(w.text);
  std::size_t git_at = 0;
  while (git_at < words.size() &&
         shell_ast::command_words::unquoted_basename_lower(words[git_at]) != "git")
    ++git_at;
  const std::vector<std::string> before(
      words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(git_at, words.size())));
  // A wrapper's own directory option, as in `env -C sub git commit`, moves git without showing in
  // its arguments, so the call is refused. Only words before git are checked; git's own -C is
  // handled below.
  if (git_at > 0 && git_at < words.size())
    for (const auto& w : before)
      if (w.rfind("-C", 0) == 0 || w == "--chdir" || w.rfind("--chdir=", 0) == 0)
        return CheckoutRefusal{
            "cannot verify Git checkout after env --chdir; run Git in a separate tool call"};
  auto work_env = git_env_override(before, cmd, "GIT_WORK_TREE");
  if (auto* r = std::get_if<CheckoutRefusal>(&work_env)) return *r;
  auto dir_env = git_env_override(before, cmd, "GIT_DIR");
  if (auto* r = std::get_if<CheckoutRefusal>(&dir_env)) return *r;
  // Comes before the options are read, so even an absolute -C does not rescue a call whose
  // starting directory is unknown.
  if (!cmd.cwd.is_literal())
    return CheckoutRefusal{
        "cannot verify Git checkout after a directory change only known when the command runs; "
        "run Git in a separate tool call"};

  // Options apply left to right, each relative path joining what came before: from /r, `-C a -C b`
  // gives /r/a/b, while an absolute path replaces it.
  fs::path cur{cmd.cwd.text};
  std::optional<fs::path> git_dir;
  bool work_tree = false;
  std::optional<std::string> sub;
  for (std::size_t i = 1; i < git_argv.size(); ++i) {
    const std::string& w = git_argv[i];
    if (w == "-C") {
      if (i + 1 >= git_argv.size()) return CheckoutRefusal{std::string(kMissingPath)};
      cur = joined(cur, git_argv[++i]);
    } else if (w.size() >= 3 && w.rfind("-C", 0) == 0) {
      cur = joined(cur, std::string_view(w).substr(2));
    } else if (w == "-c") {
      // Steps over the setting, so that in `-c k=v commit` the subcommand is commit and not k=v.
      ++i;
    } else if (w == "--work-tree") {
      if (i + 1 >= git_argv.size()) return CheckoutRefusal{std::string(kMissingPath)};
      cur = joined(cur, git_argv[++i]);
      work_tree = true;
    } else if (w.rfind("--work-tree=", 0) == 0) {
      cur = joined(cur, std::string_view(w).substr(12));
      work_tree = true;
    } else if (w == "--git-dir") {
      if (i + 1 >= git_argv.size()) return CheckoutRefusal{"missing --git-dir value"};
      // Joined to the directory reached so far; a later -C leaves it unchanged.
      git_dir = joined(cur, git_argv[++i]);
    } else if (w.rfind("--git-dir=", 0) == 0) {
      git_dir = joined(cur, std::string_view(w).substr(10));
    } else if (!w.empty() && w.front() == '-') {
      continue;
    } else {
      sub = w;
      break;
    }
  }
  if (!sub || !test(*sub)) return NotRelevant{};
  // Precedence from here: --work-tree, GIT_WORK_TREE, --git-dir, GIT_DIR, then the plain
  // directory.
  if (work_tree) return cur;
  if (auto* v = std::get_if<std::string>(&work_env)) return joined(cur, *v);
  if (!git_dir)
    if (auto* v = std::get_if<std::string>(&dir_env)) git_dir = joined(cur, *v);
  if (git_dir) {
    // Only a directory named .git points to its checkout: /r/.git gives /r, but for /r/x.git the
    // parent proves nothing, so it is refused.
    if (git_dir->filename() != ".git")
      return CheckoutRefusal{
          "cannot verify checkout for git --git-dir; run from its worktree or set --work-tree"};
    return git_dir->parent_path();
  }
  return cur;
}

// Returns the distinct directories, or the first refusal message, which discards any directories
// already gathered.
std::variant<std::vector<fs::path>, std::string> checkout_targets(std::string_view command,
                                                                  shell_ast::ShellDialect dialect,
                                                                  std::string_view cwd,
                                                                  const CommandAnalyses* analyses) {
  std::vector<fs::path> out;
  // Cheap exit before parsing; lowercased because the program name is also compared in lower case.
  if (common::ascii::lower(command).find("git") == std::string::npos) return out;
  CommandAnalyses own;
  const auto& parsed =
      (analyses ? *analyses : own).get(command, dialect, std::string(cwd), std::nullopt);
  // Gathered over the whole command before any git call is looked at, so a change anywhere in it
  // refuses every git call, whatever its subcommand.
  bool env_changed = false;
  for (const auto& c : parsed.commands)
    for (const auto& a : c.assignments)
      if (a.name == "GIT_DIR" || a.name == "GIT_WORK_TREE") env_changed = true;
  for (const auto& v : parsed.modified_variables)
    if (v == "GIT_DIR" || v == "GIT_WORK_TREE") env_changed = true;
  for (const auto& c : parsed.commands) {
    auto argv = block_bad_cmd::effective_argv(c);
    if (argv.empty() || shell_ast::command_words::unquoted_basename_lower(argv.front()) != "git")
      continue;
    if (env_changed)
      return std::string(
          "cannot verify Git checkout after changing Git environment; run Git in a separate tool "
          "call");
    auto r = resolve_git_checkout(c, argv, is_checkout_mutating_git_subcommand);
    if (auto* refusal = std::get_if<CheckoutRefusal>(&r)) return refusal->message;
    if (auto* p = std::get_if<fs::path>(&r))
      if (std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

// Flattens the client's nested result: an error becomes its message, an empty result monostate,
// and otherwise the occupant is moved out.
ClaimLookup find_claiming_occupant(const fs::path& state, const fs::path& dir,
                                   const std::optional<std::string>& skip) {
  auto r = checkout_presence::find_claiming_occupant(state, dir, skip);
  if (!r) return r.error().message();
  if (!*r) return std::monostate{};
  return std::move(**r);
}

// A returned text is the refusal; nullopt lets git run, which also covers the override, no state
// directory and a failed lookup.
std::optional<std::string> check_checkout_claim(const HookToolCall& call, const fs::path& dir) {
  if (common::env::is_one("DORV_CHECKOUT_CLAIM_OVERRIDE")) {
    append_hook_log("checkout claim override=1");
    return std::nullopt;
  }
  auto state = state_paths::state_dir();
  if (!state) {
    std::fprintf(stderr, "[dorv checkout claim] daemon unavailable: %s\n",
                 state.error().message().c_str());
    return std::nullopt;
  }
  // The environment's session id replaces the call's own only when it is valid UTF-8; otherwise
  // the call's id, if there is one, stays.
  std::optional<std::string> skip = call.session_id;
  if (auto v = common::env::get("DORV_CHECKOUT_SESSION_ID"); v && common::utf8::valid(*v))
    skip = *v;
  auto r = find_claiming_occupant(*state, dir, skip);
  if (auto* err = std::get_if<std::string>(&r)) {
    std::fprintf(stderr, "[dorv checkout claim] daemon unavailable: %s; allowing git command\n",
                 err->c_str());
    return std::nullopt;
  }
  const auto* o = std::get_if<claim_record::CheckoutOccupant>(&r);
  if (!o) return std::nullopt;
  // The run is optional and brings its own leading space, so the brackets hold "tool run" or just
  // "tool".
  return fmt::format(
      "checkout is claimed by session {} ({}{}); wait for it, or ask the user to allow a worktree",
      o->session_id, o->tool, o->run ? " " + *o->run : std::string());
}

}  // namespace dorv::block_bad_cmd
