/*
 * Sorts one simple command into a kind of GitHub step by looking at its words. A parsed command is
 * first stripped of its wrappers, and the word-list overload then decides. Watches are looked for
 * first, then `gh` subcommands, then `git push`; what matches none of these is no step.
 */
#include "guards/block_bad_cmd_github_step/github_step.hpp"

#include "common/ascii.hpp"
#include "guards/block_bad_cmd_wait_scan/wait_scan.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_github_step {

namespace {

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Compares word endings, so a script is found behind a folder prefix such as `tools/run_watch.py`,
// and also when a closing double quote is still attached.
bool names_watch_script(std::string_view w) {
  for (std::string_view n : {"pr_merge_watch.py", "pr_merge_watch", "run_watch.py"}) {
    if (ends_with(w, n)) return true;
    if (ends_with(w, std::string(n) + "\"")) return true;
  }
  return false;
}

}  // namespace

bool gh_api_has_non_get_method(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::optional<std::string> method;
    if (w == "--method" || w == "-X") {
      // A method option at the end of the words has no value and leaves the method unset.
      if (i + 1 < words.size()) method = words[i + 1];
    } else if (w.rfind("--method=", 0) == 0) {
      method = w.substr(9);
    } else if (w.size() > 2 && w.rfind("-X", 0) == 0) {
      method = w.substr(2);
    }
    // The case is folded, so `-XPOST` yields `post` and counts as a write, while `-X get` does
    // not. One such option is enough, even when another one says GET.
    if (method && common::ascii::lower(*method) != "get") return true;
  }
  return false;
}

GithubStepKind classify_github_step(const shell_ast::ShellCommand& cmd) {
  return classify_github_step(
      block_bad_cmd_wait_scan::unwrap_wrapped_argv(block_bad_cmd::effective_argv(cmd)).words);
}

GithubStepKind classify_github_step(const std::vector<std::string>& w) {
  if (block_bad_cmd_wait_scan::is_native_pr_watch(w)) return GithubStepKind::watch;
  // Checks all the words, not just the program, because the script may be an argument, as in
  // `python run_watch.py`.
  for (const auto& x : w)
    if (names_watch_script(x)) return GithubStepKind::watch;
  if (w.empty()) return GithubStepKind::none;
  const std::string prog = shell_ast::command_words::unquoted_basename_lower(w[0]);
  if (prog == "gh") {
    std::vector<std::string> pos;
    for (std::size_t i = 1; i < w.size(); ++i) {
      // The value of these options is the next word. Without the skip, `gh -R o/r pr create` would
      // have `o/r` as its first positional word and would not be seen as a pull request creation.
      if (w[i] == "-R" || w[i] == "--repo" || w[i] == "--hostname") {
        ++i;
        continue;
      }
      if (!w[i].empty() && w[i][0] == '-') continue;
      // Values of other options also land here, but just the first two entries are compared, so
      // words after the subcommand do no harm.
      pos.push_back(w[i]);
    }
    auto is = [&](std::string_view a, std::string_view b) {
      return pos.size() >= 2 && pos[0] == a && pos[1] == b;
    };
    if (is("pr", "create")) return GithubStepKind::pr_create;
    for (std::string_view v : {"merge", "close", "ready", "review"})
      if (is("pr", v)) return GithubStepKind::other_mutation;
    if (is("pr", "edit")) return GithubStepKind::metadata_write;
    for (std::string_view v : {"edit", "close", "create", "reopen", "comment"})
      if (is("issue", v)) return GithubStepKind::metadata_write;
    if (is("release", "create") || is("workflow", "run")) return GithubStepKind::other_mutation;
    // Passes the full word list, since the method options were left out of the positional words.
    if (!pos.empty() && pos[0] == "api")
      return gh_api_has_non_get_method(w) ? GithubStepKind::api_write : GithubStepKind::none;
    return GithubStepKind::none;
  }
  if (prog == "git") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      // The first word without a leading dash decides, so `git --no-pager push` is a push.
      if (w[i].empty() || w[i][0] != '-')
        return w[i] == "push" ? GithubStepKind::push : GithubStepKind::none;
    }
  }
  return GithubStepKind::none;
}

}  // namespace dorv::block_bad_cmd_github_step
