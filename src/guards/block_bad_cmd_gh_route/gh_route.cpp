/*
 * Finds commands that reach the GitHub CLI by a path or through one of two variables, then
 * rewrites them to plain `gh` or refuses an administrator merge made that way. Both entry points
 * share one test for what counts as the real program. The rewrite parses the command to learn
 * which words stand in command position, looks for the same words in the raw text, and changes the
 * text when the two counts agree.
 */
#include "guards/block_bad_cmd_gh_route/gh_route.hpp"

#include <algorithm>
#include <span>

#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/shim_admin_merge/admin_merge.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_gh_route {

namespace {

bool is_boundary(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '&' || c == '(' ||
         c == ';' || c == '|';
}

}  // namespace

bool names_real_gh(std::string_view word) {
  std::string_view w = block_bad_cmd_read_rules::strip_quotes(word);
  if (w.starts_with("$")) {
    // `${QVD_REAL_GH}` loses the `$`, then its braces, and is compared as `QVD_REAL_GH`. The
    // variable is matched by name and its value is not looked up.
    w.remove_prefix(1);
    while (!w.empty() && w.front() == '{') w.remove_prefix(1);
    while (!w.empty() && w.back() == '}') w.remove_suffix(1);
    return w == "QVD_REAL_GH" || w == "DORV_GH_SHIM_TARGET";
  }
  // A bare `gh` has no separator and falls through to false, so text that is already routed is
  // left alone.
  if (w.find_first_of("/\\") != std::string_view::npos)
    return shell_ast::command_words::unquoted_basename_lower(w) == "gh";
  return false;
}

std::vector<std::size_t> command_word_matches(std::string_view text, std::string_view word) {
  std::vector<std::size_t> out;
  // An empty word is found at each offset and a match would not move pos forward, so the loop
  // could run forever.
  if (word.empty()) return out;
  std::size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string_view::npos) {
    const std::size_t end = pos + word.size();
    if ((pos == 0 || is_boundary(text[pos - 1])) &&
        (end == text.size() || is_boundary(text[end]))) {
      out.push_back(pos);
      pos = end;
    } else {
      // Moves one character, not a whole word, so an occurrence overlapping the rejected one is
      // still tried.
      ++pos;
    }
  }
  return out;
}

std::optional<std::string> route_real_gh_through_shim(std::string_view command,
                                                      shell_ast::ShellDialect dialect,
                                                      const shell_ast::ParsedShellCommand* given) {
  if (dialect != shell_ast::ShellDialect::Bash) return std::nullopt;
  const auto own = given ? shell_ast::ParsedShellCommand{}
                         : block_bad_cmd_rm_override::parse_command_with_home(
                               command, shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  const auto& parsed = given ? *given : own;
  if (parsed.parse_error || parsed.nesting_capped) return std::nullopt;
  // The first word as written: a variable reference must be matched in the text, not its value.
  std::vector<std::string> firsts;
  for (const auto& c : parsed.commands) {
    if (c.words.empty()) continue;
    firsts.push_back(c.word_sources.empty() ? c.words[0].text : c.word_sources[0]);
  }
  std::vector<std::string> real;
  for (const auto& f : firsts)
    if (names_real_gh(f)) real.push_back(f);
  if (real.empty()) return std::nullopt;
  std::sort(real.begin(), real.end());
  // One pass replaces all occurrences of a word. A duplicate entry would find none left, fail the
  // count test and discard the rewrite.
  real.erase(std::unique(real.begin(), real.end()), real.end());
  std::string text(command);
  for (const auto& w : real) {
    const auto n = static_cast<std::size_t>(std::count(firsts.begin(), firsts.end(), w));
    auto matches = command_word_matches(text, w);
    // In `/usr/bin/gh pr list; echo /usr/bin/gh` the text holds two matches but one command word.
    // Which one to change is unclear, so nothing is rewritten.
    if (matches.size() != n) return std::nullopt;
    // Runs from the last match to the first, because each replacement may change the length and
    // shift the offsets behind it.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) text.replace(*it, w.size(), "gh");
  }
  return text;
}

std::optional<std::string> check_admin_merge_route(const std::vector<std::string>& words) {
  std::span<const std::string> args;
  if (!words.empty() && names_real_gh(words[0])) {
    args = std::span<const std::string>(words).subspan(1);
  } else if (words.size() >= 2 &&
             shell_ast::command_words::unquoted_basename_lower(words[0]) == "qvd" &&
             shell_ast::command_words::unquoted_basename_lower(words[1]) == "gh") {
    args = std::span<const std::string>(words).subspan(2);
  } else {
    return std::nullopt;
  }
  auto target = shim_admin_merge::parse_pr_merge_target(args);
  // A merge that also asks for help is let through.
  if (target && target->admin && !target->help) return std::string(kAdminMergeMessage);
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_gh_route
