/*
 * Holds back pushes and pull-request creation until a receipt exists for the repository's current
 * tree. check_pr_checks runs the stale-upstream check, parses the command, and asks
 * pr_check_target for the directory of each step that matters. Each directory is then resolved to
 * a repository, its configuration and a receipt path. The first target without a receipt refuses
 * the command, unless the skip word is set, which is logged instead. command_word_lists is a
 * separate entry that splits a command into plain words; the stale-upstream check relies on it.
 */
#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/env.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_cd/cd.hpp"
#include "guards/block_bad_cmd_pr_checks/stale_upstream.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "guards/pr_checks/pr_checks.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"

namespace dorv::block_bad_cmd_pr_checks {

namespace fs = std::filesystem;
using shell_ast::ShellCommand;

namespace {

// The file name of a word with a trailing ".exe" removed, case kept.
std::string_view program_name(std::string_view w) {
  // Both separators count, so `C:\tools\git.exe` and `/usr/bin/git` both give `git`. The suffix
  // test is case-sensitive.
  if (auto p = w.find_last_of("/\\"); p != std::string_view::npos) w.remove_prefix(p + 1);
  if (w.size() >= 4 && w.substr(w.size() - 4) == ".exe") w.remove_suffix(4);
  return w;
}

// The directory worked out for this command wins only when it is literal and not empty; otherwise
// the call's own directory is used.
std::string own_dir(const ShellCommand& cmd, std::string_view cwd) {
  if (cmd.cwd.is_literal() && !cmd.cwd.text.empty()) return cmd.cwd.text;
  return std::string(cwd);
}

// The working tree a git command acts on through `-C` and `--work-tree`; none when git's own
// options leave it unknown (then the command's directory stands).
std::optional<std::string> git_target_dir(const std::vector<std::string>& words,
                                          const std::string& dir) {
  fs::path cur(dir);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first word that is not an option is the subcommand. Stopping there keeps a `-C` among
    // the subcommand's own arguments from being read as a change of directory.
    if (w.empty() || w.front() != '-') break;
    std::optional<std::string> value;
    if (w == "-C" || w == "--work-tree") {
      if (i + 1 >= words.size()) return std::nullopt;
      value = words[++i];
    } else if (w.starts_with("-C")) {
      value = w.substr(2);
    } else if (w.starts_with("--work-tree=")) {
      value = w.substr(12);
    } else if (w == "-c" || w == "--git-dir" || w == "--namespace") {
      // These options take a separate value. Without the skip, that value would look like the
      // subcommand and end the scan before a later `-C`.
      ++i;
      continue;
    } else {
      continue;
    }
    if (value->empty()) return std::nullopt;
    // Each value is resolved against the directory reached so far, so in `git -C a -C b` the
    // second starts from the first.
    cur = block_bad_cmd_cd::resolve_against(cur, fs::path(*value));
  }
  return cur.string();
}

enum class Outcome { pass, override_escape, refuse };

}  // namespace

WordLists render_command_words(const std::vector<ShellCommand>& commands) {
  WordLists out;
  out.reserve(commands.size());
  for (const auto& c : commands) {
    std::vector<std::string> words;
    for (const auto& w : c.words) words.push_back(w.text);
    // The operator and target are joined, so a redirection to `out` becomes the single word `>out`
    // after the ordinary words.
    for (const auto& r : c.redirects) words.push_back(r.op + r.target.text);
    out.push_back(std::move(words));
  }
  return out;
}

WordListResult command_word_lists(std::string_view command) {
  using shell_ast::ConstructKind;
  using shell_ast::QuoteError;
  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
      command, shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  if (parsed.parse_error) {
    switch (parsed.quote_error) {
      case QuoteError::UnclosedSingleQuote:
        return std::string("an unterminated single quote");
      case QuoteError::UnclosedDoubleQuote:
        return std::string("an unterminated double quote");
      default:
        return std::string("text the shell cannot parse");
    }
  }
  // The first construct other than a keyword makes the text unsplittable, and its name is returned
  // as the reason.
  for (const auto& c : parsed.constructs)
    if (c.kind != ConstructKind::Keyword) return block_bad_cmd_rm_override::construct_name(c);
  return render_command_words(parsed.commands);
}

// Peels leading assignments and wrapper names off the words, then steps over the program's global
// options to find the subcommand. `A=1 env git push` is thus seen as `git push`.
std::optional<std::string> pr_check_target(const ShellCommand& cmd, std::string_view cwd) {
  const std::vector<std::string> words = block_bad_cmd::effective_argv(cmd);
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    std::string_view name = program_name(w);
    bool assignment = w.find('=') != std::string::npos && !w.starts_with("-");
    if (!assignment && name != "command" && name != "env" && name != "qvd") break;
    ++i;
  }
  if (i >= words.size()) return std::nullopt;
  const std::string_view program = program_name(words[i]);
  if (program == "gh") {
    std::size_t j = i + 1;
    for (; j < words.size(); ++j) {
      const std::string& w = words[j];
      if (w.empty()) return std::nullopt;
      // The option's value is skipped as well, so that `gh -R owner/name pr create` does not take
      // `owner/name` for the subcommand.
      if (w == "-R" || w == "--repo") {
        ++j;
        continue;
      }
      if (w.front() != '-') break;
    }
    if (j + 1 >= words.size() || words[j] != "pr" || words[j + 1] != "create") return std::nullopt;
  } else if (program == "git") {
    std::size_t j = i + 1;
    for (; j < words.size(); ++j) {
      const std::string& w = words[j];
      if (w.empty()) return std::nullopt;
      if (w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree") {
        ++j;
        continue;
      }
      if (w.front() != '-') break;
    }
    if (j >= words.size() || words[j] != "push") return std::nullopt;
    // A dry run sends nothing, so it needs no receipt; the flag is looked for anywhere after
    // `push`.
    for (std::size_t k = j + 1; k < words.size(); ++k)
      if (words[k] == "-n" || words[k] == "--dry-run") return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::string dir = own_dir(cmd, cwd);
  if (!words.empty() && program_name(words[0]) == "git") {
    if (auto t = git_target_dir(words, dir)) return t;
  }
  return dir;
}

std::string pr_checks_message(const std::vector<std::string>& commands) {
  std::string list;
  for (const auto& c : commands) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", c);
  }
  return fmt::format(
      "PR checks have not passed for the current HEAD tree. Run `dorv pr-check` first; it runs "
      "this repo's pr_checks.commands ({}) and records a receipt, then retry the push. Opt out: "
      "prefix the command with `DORV_SKIP_PR_CHECKS=1`, set `pr_checks.enabled: false` in "
      ".dorv/settings.local.json or ~/.dorv/settings.json, or `DORV_ALLOW_ALL_CMDS=1` (#2720).",
      list);
}

std::optional<GuardRefusal> check_pr_checks(std::string_view command, std::string_view cwd,
                                            shell_ast::ShellDialect dialect,
                                            const block_bad_cmd::CommandAnalyses* analyses) {
  // Comes before the skip word is looked at, so DORV_SKIP_PR_CHECKS does not turn off the
  // stale-upstream refusal.
  if (auto stale = block_bad_cmd_pr_checks::check_stale_upstream(command, cwd)) return stale;
  const bool escape = block_bad_cmd_state_files::has_standalone_word(command, kSkipWord) ||
                      common::env::get("DORV_SKIP_PR_CHECKS") == std::optional<std::string>("1");
  // A cheap text test that spares parsing for commands containing neither word.
  if (command.find("push") == std::string_view::npos &&
      command.find("create") == std::string_view::npos)
    return std::nullopt;
  // Declared at this level so that the analysis made when the caller passes none lives as long as
  // `parsed` is used.
  block_bad_cmd::CommandAnalyses own;
  const auto& parsed =
      (analyses ? *analyses : own).get(command, dialect, std::string(cwd), std::nullopt);
  std::vector<std::string> targets;
  for (const auto& c : parsed.commands)
    if (auto t = pr_check_target(c, cwd)) targets.push_back(std::move(*t));
  bool overridden = false;
  std::optional<fs::path> state;
  bool state_known = false;
  for (const auto& t : targets) {
    auto repo = pr_checks::repo_root_and_tree(fs::path(t));
    if (!repo) continue;
    auto config = pr_checks::load_pr_checks_config(repo->first);
    // No usable configuration at either level of the result means the repository asks for no
    // checks, and the target passes.
    if (!config || !*config) continue;
    const auto& cfg = **config;
    bool passes = !cfg.enabled;
    if (!passes) {
      // The state folder is looked up at most once per call, and only when an enabled
      // configuration needs it.
      if (!state_known) {
        state_known = true;
        if (auto s = state_paths::state_dir()) state = *s;
      }
      std::error_code ec;
      // The receipt path depends on root, tree and command list, so a changed tree or an edited
      // list needs a new run. Only the file's presence is tested. Without a state folder, or on a
      // file error, the target does not pass.
      passes = state &&
               fs::is_regular_file(
                   pr_checks::receipt_path(*state, repo->first, repo->second, cfg.commands), ec);
    }
    if (passes) continue;
    // The escape matters only here, at a target that lacks its receipt, so a skip word that
    // changed nothing is not logged.
    if (!escape) return GuardRefusal{"PR-CHECKS-BLOCKED", pr_checks_message(cfg.commands)};
    overridden = true;
  }
  // One log entry per command, however many targets were let through.
  if (overridden)
    block_bad_cmd::append_hook_log(fmt::format(
        "PR-CHECKS-OVERRIDE: DORV_SKIP_PR_CHECKS=1: PR-check gate bypassed for {}", command));
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_pr_checks
