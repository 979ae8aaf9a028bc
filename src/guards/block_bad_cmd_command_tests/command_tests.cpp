/*
 * Sorts shell words by exact string comparison, mostly against lists of accepted spellings. The gh
 * tests read fixed positions, so a repository option between gh and its subcommand has to be
 * removed by strip_gh_repo_option first. The git tests take the list that git_subcommand_args
 * returns, with the subcommand at index 0. check_read_only_command joins these steps: it parses a
 * whole command line, strips each simple command and judges it by its first word, refusing
 * whatever no test accepts. No state is kept between calls.
 */
#include "guards/block_bad_cmd_command_tests/command_tests.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_command_tests {

namespace {

constexpr std::string_view kOrchestrator = "grind-orchestrator";

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// Numbers stay text throughout, so long ones cannot overflow, but "045" and "45" compare as
// different. Empty text is not a number.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view option_key(std::string_view w) {
  return w.substr(0, w.find('='));
}

bool is_single_dash_cluster(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-';
}

// A long option key git would accept as an abbreviation of, or an extension of, one of `names`.
bool long_key_matches(std::string_view key, std::initializer_list<std::string_view> names) {
  // The length check keeps a bare "--" from matching every name as its prefix. With "--output"
  // listed, both "--out" and "--output-directory" match.
  if (key.size() < 3 || !key.starts_with("--")) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return n.starts_with(key) || key.starts_with(n); });
}

std::string_view file_name(std::string_view w) {
  auto p = w.find_last_of("/\\");
  return p == std::string_view::npos ? w : w.substr(p + 1);
}

// The first word that is empty or no option, skipping the value of the listed options.
std::optional<std::string> first_positional(const Words& words,
                                            std::initializer_list<std::string_view> valued) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || !w.starts_with("-")) return w;
    // Only a value in its own word is skipped: "-b feat wt" yields "wt", while "--repo=o/r"
    // carries its value and skips nothing. A listed option at the end moves i past the list, which
    // gives none.
    if (one_of(w, valued)) ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string program_key(std::string_view word) {
  // Quotes go first, because a closing quote would hide the ".exe" suffix and stay attached to the
  // name.
  std::string_view w = file_name(block_bad_cmd_read_rules::strip_quotes(word));
  if (w.ends_with(".exe")) w.remove_suffix(4);
  return std::string(w);
}

bool has_path_separator(std::string_view word) {
  return word.find_first_of("/\\") != std::string_view::npos;
}

bool is_self_invocation(std::string_view word) {
  // The variable is compared as unexpanded text, so this needs the word as typed; a path ending in
  // dorv or dorv.exe counts too.
  return word == "${DORV_EXE}" || word == "\"$DORV_EXE\"" || word == "$DORV_EXE" ||
         program_key(word) == "dorv";
}

// Turns "gh -R o/r pr view 5" into "gh pr view 5", so that callers find the subcommand at index 1.
// Only options directly after gh are dropped; "gh pr view 5 -R o/r" comes back unchanged.
Words strip_gh_repo_option(const Words& words) {
  Words out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out.push_back(words[i]);
    if (program_key(words[i]) != "gh") continue;
    while (i + 1 < words.size()) {
      const std::string& n = words[i + 1];
      // Here i moves to the last word consumed, and the outer loop's increment steps past it. A
      // trailing -R without a value ends both loops.
      if (n == "-R" || n == "--repo") {
        i += 2;
      } else if (n.starts_with("--repo=") || (n.starts_with("-R") && n.size() > 2)) {
        i += 1;
      } else {
        break;
      }
    }
  }
  return out;
}

bool is_read_only_inspection(std::string_view program, const Words& words) {
  if (!one_of(program, {"cat", "pwd", "ls", "wc", "rg", "head", "tail", "find", "grep", "echo",
                        "test", "true"}))
    return false;
  // A path such as ./cat may be a different program from the one named, so only bare names pass.
  if (words.empty() || has_path_separator(words[0])) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Following a file does not end by itself. The letter is looked for anywhere in a cluster, so
    // "-5f" is caught as well as "-f".
    if (program == "tail" &&
        (w == "--follow" || w.starts_with("--follow=") ||
         (is_single_dash_cluster(w) && w.find_first_of("fF") != std::string::npos)))
      return false;
    // These actions run programs, delete or write files; the "-fprint" prefix also covers -fprintf
    // and -fprint0.
    if (program == "find" && (one_of(w, {"-exec", "-execdir", "-ok", "-okdir", "-delete"}) ||
                              w.starts_with("-fprint") || w.starts_with("-fls")))
      return false;
  }
  return true;
}

bool is_read_only_gh_view(const Words& w) {
  if (w.size() < 3 || program_key(w[0]) != "gh") return false;
  return w[1] == "search" ||
         (one_of(w[1], {"pr", "run", "issue"}) && one_of(w[2], {"view", "list", "diff", "checks"}));
}

// Expects words already passed through strip_gh_repo_option. --web opens a browser and --watch
// keeps running, so either one fails the command wherever it stands.
bool is_read_only_gh(const Words& w) {
  if (w.size() < 2) return false;
  if (std::any_of(w.begin(), w.end(),
                  [](const std::string& x) { return x == "--web" || x == "--watch"; }))
    return false;
  if (w[1] != "api")
    return is_read_only_gh_view(w) ||
           (w[1] == "release" && w.size() >= 3 && one_of(w[2], {"view", "list"}));
  // gh api switches from GET to POST once a field is given, so field and input options fail even
  // without a method. An explicit "-XGET" fails too, since the method's value is not examined. A
  // graphql call can carry a mutation.
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string& x = w[i];
    if (x.size() == 1) continue;
    if (x.starts_with("-f") || x.starts_with("-F") || x.starts_with("-X") ||
        x.starts_with("--field") || x.starts_with("--raw-field") || x.starts_with("--input") ||
        x.starts_with("--method") || x == "graphql")
      return false;
  }
  return true;
}

// "git -C sub log -1" gives {"log", "-1"}, and -C may repeat. Other global options give none,
// since -c, for one, can set configuration that runs programs. A git without a subcommand gives an
// empty list, so callers must check for both results.
std::optional<Words> git_subcommand_args(const Words& words) {
  std::size_t i = 1;
  while (i < words.size() && words[i].starts_with("-")) {
    if (words[i] != "-C" || i + 1 >= words.size()) return std::nullopt;
    i += 2;
  }
  // For an empty word list i is still 1; the min keeps the iterator from moving past the end.
  return Words(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
}

bool is_read_only_git(const Words& a) {
  if (a.empty()) return false;
  const std::string& sub = a[0];
  if (one_of(sub, {"log", "diff", "show", "grep", "status", "ls-files", "describe", "cat-file",
                   "rev-list", "rev-parse", "merge-base", "fetch", "blame"}))
    return true;
  // A bare name after branch would create one, so every further word must be a listing option.
  // Plain "git branch" passes because all_of holds for an empty range.
  if (sub == "branch")
    return std::all_of(a.begin() + 1, a.end(), [](const std::string& w) {
      return one_of(w,
                    {"-a", "-r", "-v", "-vv", "--all", "--list", "--remotes", "--show-current"}) ||
             w.starts_with("--contains") || w.starts_with("--merged") || w.starts_with("--format");
    });
  if (sub == "remote") return a.size() == 1 || one_of(a[1], {"-v", "show", "get-url"});
  return false;
}

bool git_grep_opens_pager(const Words& args) {
  for (const auto& w : args) {
    if (!w.starts_with("-")) continue;
    std::string_view key = option_key(w);
    if (is_single_dash_cluster(key) && key.find('O') != std::string_view::npos) return true;
    // Textconv runs a configured conversion program and help can open a viewer, so both count
    // along with the pager option and its abbreviations.
    if (long_key_matches(key, {"--open-files-in-pager", "--textconv", "--help"})) return true;
  }
  return false;
}

bool is_allowed_search(const Words& w) {
  if (is_read_only_gh_view(w)) return true;
  if (!w.empty() && w[0] == "git") {
    auto args = git_subcommand_args(w);
    return args && !args->empty() && (*args)[0] == "grep" &&
           !git_grep_opens_pager(Words(args->begin() + 1, args->end()));
  }
  // The configuration file of rg can add options, including --pre, which runs a program for each
  // file. Requiring --no-config as the first argument means the words here are all the options
  // there are.
  if (w.size() >= 2 && w[0] == "rg" && w[1] == "--no-config")
    return std::none_of(w.begin(), w.end(), [](const std::string& x) {
      // Comparing the whole key catches "--pre=x" but leaves "--pre-glob" alone.
      auto k = option_key(x);
      return k == "--pre" || k == "--hostname-bin";
    });
  return false;
}

bool ast_grep_applies_rewrite(const Words& w) {
  if (!w.empty() && (w[0] == "new" || w[0] == "lsp")) return true;
  return std::any_of(w.begin(), w.end(), [](const std::string& x) {
    return x == "--update-all" || x == "--interactive" ||
           (is_single_dash_cluster(x) && x.find_first_of("Ui") != std::string::npos);
  });
}

// Scans every word, so a script is found behind other commands as well. "bash -e lint" counts:
// bash sets the interpreter flag, -e keeps it and lint then matches. "echo test" does not, having
// no extension, path or interpreter.
bool runs_lint_or_test_script(const Words& words) {
  bool interpreter = false;
  for (const auto& w : words) {
    const std::string_view name = file_name(w);
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string ext =
        dot == std::string_view::npos ? std::string() : common::ascii::lower(name.substr(dot + 1));
    if (stem == "lint" || stem == "test") {
      if (one_of(ext, {"sh", "bash", "py", "bat", "cmd", "ps1"}) || has_path_separator(w) ||
          (interpreter && (w == "lint" || w == "test")))
        return true;
    }
    // The flag survives option words, including the slash form in "cmd /c test"; the first other
    // word clears it, so later arguments are not taken for scripts.
    const std::string key = common::ascii::lower(program_key(w));
    if (one_of(key,
               {".", "sh", "zsh", "cmd", "bash", "dash", "pwsh", "call", "source", "powershell"}))
      interpreter = true;
    else if (!(interpreter && (w.starts_with("-") || w.starts_with("/"))))
      interpreter = false;
  }
  return false;
}

// A leading "+" forces the update and a ":" can name another target branch or delete one, so "push
// -u origin feat" passes and "push origin feat:main" does not. Options other than the upstream
// ones fail.
bool is_plain_push(const Words& a) {
  if (a.empty() || a[0] != "push") return false;
  return std::all_of(a.begin() + 1, a.end(), [](const std::string& w) {
    return w.empty() || w == "-u" || w == "--set-upstream" ||
           (!w.starts_with("-") && !w.starts_with("+") && w.find(':') == std::string::npos);
  });
}

std::optional<std::string> worktree_path_argument(const Words& words) {
  return first_positional(words, {"--reason", "-b", "-B"});
}

// "pull/45/" loses its slash first, as otherwise the last segment would be empty, and gives "45".
// "pull/45/files" gives none, because only the last segment is read.
std::optional<std::string> number_from_reference(std::string_view text) {
  std::string_view t = block_bad_cmd_read_rules::strip_quotes(common::ascii::trim(text));
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (auto p = t.rfind('/'); p != std::string_view::npos) t.remove_prefix(p + 1);
  if (t.starts_with("#")) t.remove_prefix(1);
  t = common::ascii::trim(t);
  if (!all_digits(t)) return std::nullopt;
  return std::string(t);
}

namespace {
// Shared by pr_number_argument and merge_target so that both pick the same word. An option missing
// here would have its value taken for the pull request: without -b, "-b 12 45" would yield 12.
std::optional<std::string> first_pr_positional(const Words& words) {
  return first_positional(words, {"-R", "-b", "-F", "-t", "-A", "--repo", "--body", "--subject",
                                  "--body-file", "--author-email", "--match-head-commit"});
}
}  // namespace

std::optional<std::string> pr_number_argument(const Words& words) {
  auto w = first_pr_positional(words);
  if (!w) return std::nullopt;
  return number_from_reference(*w);
}

MergeTarget merge_target(const Words& words, const FeatureRef& feature) {
  auto w = first_pr_positional(words);
  // gh falls back to the current branch's pull request when none is named, so this case is
  // reported separately.
  if (!w) return MergeTarget::none_named;
  // A word that reads as a number is judged by the number alone; while feature.pr is unset it is
  // other_pr.
  if (auto n = number_from_reference(*w))
    return feature.pr && *n == *feature.pr ? MergeTarget::feature_pr : MergeTarget::other_pr;
  return block_bad_cmd_read_rules::strip_quotes(common::ascii::trim(*w)) == feature.branch
             ? MergeTarget::feature_pr
             : MergeTarget::other_pr;
}

// BadWord carries the first option or output redirect not accepted. An IssueRef without a number
// means that the issue is missing, ambiguous or not numeric.
std::variant<BadWord, IssueRef> parse_issue_comment_args(const Words& words) {
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-")) {
      const std::string_view key = option_key(w);
      if (!one_of(key, {"--body", "--body-file", "--repo", "-b", "-F", "-R"}))
        return BadWord{std::string(key)};
      // All accepted options take a value, so the next word is skipped unless "=" holds it. This
      // keeps a body of "12" from counting as an issue.
      if (w.find('=') == std::string::npos) ++i;
      continue;
    }
    const std::size_t p = w.find_first_not_of("0123456789");
    if (p != std::string::npos && w[p] == '>' && p + 1 < w.size()) {
      const std::string_view rest = std::string_view(w).substr(p + 1);
      // "2>&1" only joins descriptors: after the digits and ">" the rest is "&1", so it is
      // skipped. "2>out" would write a file and is returned as the bad word.
      const bool dup = rest.starts_with("&") && rest.size() > 1 &&
                       rest.substr(1).find_first_not_of("0123456789-") == std::string_view::npos;
      if (!dup) return BadWord{w};
      continue;
    }
    if (w.starts_with("<")) {
      if (w.find_first_not_of("<-") == std::string::npos) ++i;
      continue;
    }
    refs.push_back(w);
  }
  if (refs.size() != 1) return IssueRef{};
  std::string_view r = refs[0];
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (auto p = r.rfind('/'); p != std::string_view::npos) r.remove_prefix(p + 1);
  if (r.starts_with("#")) r.remove_prefix(1);
  if (!all_digits(r)) return IssueRef{};
  return IssueRef{std::string(r)};
}

bool closes_issue(const Words& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (program_key(w[i]) != "gh") continue;
    if (i + 2 < w.size() && w[i + 1] == "issue" && w[i + 2] == "close") return true;
    if (i + 1 >= w.size() || w[i + 1] != "api") continue;
    // Both flags gather over all words after this gh, so the field may come before or after the
    // path. "gh api repos/o/r/issues/7 -f state=closed" sets both.
    bool issue_path = false, closes = false;
    for (std::size_t j = i + 2; j < w.size(); ++j) {
      std::string_view x = w[j];
      std::vector<std::string_view> segs;
      std::string_view t = x;
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      std::size_t start = 0;
      // Running k up to and including the size pushes the last segment, which no slash ends.
      for (std::size_t k = 0; k <= t.size(); ++k)
        if (k == t.size() || t[k] == '/') {
          segs.push_back(t.substr(start, k - start));
          start = k + 1;
        }
      for (std::size_t k = 0; k + 1 < segs.size(); ++k)
        if (segs[k] == "issues" && all_digits(segs[k + 1])) issue_path = true;
      if (one_of(x, {"-f", "-F", "--field", "--raw-field"}) && j + 1 < w.size() &&
          block_bad_cmd_read_rules::strip_quotes(w[j + 1]) == "state=closed")
        closes = true;
      for (std::string_view opt : {"-f", "-F", "--field=", "--raw-field="})
        if (x.starts_with(opt) &&
            block_bad_cmd_read_rules::strip_quotes(x.substr(opt.size())) == "state=closed")
          closes = true;
    }
    if (issue_path && closes) return true;
  }
  return false;
}

bool creates_issue(const Words& w) {
  // Adding to i instead of subtracting from the unsigned size keeps lists shorter than three words
  // from wrapping around.
  for (std::size_t i = 0; i + 2 < w.size(); ++i)
    if (w[i] == "gh" && w[i + 1] == "issue" && w[i + 2] == "create") return true;
  return false;
}

std::optional<std::string> check_read_only_command(std::string_view command) {
  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
      command, shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  // Word tests mean nothing on a line that was not fully parsed, and an empty command list would
  // otherwise pass the loop unjudged.
  if (parsed.parse_error || parsed.nesting_capped || !parsed.constructs.empty() ||
      parsed.commands.empty())
    return fmt::format("{} requires simple read-only commands", kOrchestrator);
  for (const auto& cmd : parsed.commands) {
    const bool writes = std::any_of(cmd.redirects.begin(), cmd.redirects.end(), [](const auto& r) {
      return shell_ast::command_words::classify_output_redirect(r.op, r.target);
    });
    // A word whose value is settled only at run time could become any option or program, so
    // comparing its text would prove nothing.
    const bool dynamic = std::any_of(cmd.words.begin(), cmd.words.end(),
                                     [](const auto& w) { return !w.is_literal(); });
    if (!cmd.assignments.empty() || writes || dynamic)
      return fmt::format("{} may not write files or override command environment", kOrchestrator);
    Words raw;
    for (const auto& w : cmd.words) raw.push_back(w.text);
    const Words words = strip_gh_repo_option(raw);
    const std::string& w = words.front();
    // The message shows the words after stripping, so a refused "gh -R o/r pr merge 5" reads "gh
    // pr merge 5".
    auto refuse = [&] {
      std::string joined;
      for (const auto& x : words) joined += (joined.empty() ? "" : " ") + x;
      return fmt::format("{} permits read-only inspection, not `{}`", kOrchestrator, joined);
    };
    // Narrower than is_read_only_inspection, which also accepts find, rg and others; here those
    // reach the refusal.
    if (one_of(w, {"head", "tail", "grep", "echo", "test", "true", "cat", "pwd", "ls", "wc"}) &&
        is_read_only_inspection(w, words))
      continue;
    if (w == "gh" && is_read_only_gh(words)) continue;
    if (w == "git") {
      auto args = git_subcommand_args(words);
      if (!args || args->empty()) return refuse();
      // Checked before the subcommand, since these options write a file or run a program under
      // otherwise reading commands. Abbreviations count: "git diff --out=x" is refused.
      if (std::any_of(args->begin(), args->end(), [](const std::string& a) {
            return long_key_matches(option_key(a), {"--output", "--ext-diff", "--textconv",
                                                    "--filters", "--upload-pack", "--exec"});
          }))
        return refuse();
      const std::string& sub = (*args)[0];
      bool ok;
      // For ls-remote, -u names the program to run on the other side and "::" selects a transport
      // helper, which can run commands. fetch is refused although is_read_only_git accepts it, and
      // worktree passes only with list.
      if (sub == "ls-remote")
        ok = std::none_of(args->begin(), args->end(), [](const std::string& a) {
          return a.starts_with("-u") || a.find("::") != std::string::npos;
        });
      else if (sub == "fetch")
        ok = false;
      else if (sub == "worktree")
        ok = args->size() >= 2 && (*args)[1] == "list";
      else
        ok = is_read_only_git(*args);
      if (ok) continue;
    }
    return refuse();
  }
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_command_tests
