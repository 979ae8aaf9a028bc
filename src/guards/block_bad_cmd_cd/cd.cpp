/*
 * Decides whether a shell command would leave the session's working directory away from the
 * registered roots, and answers with nothing, a refusal or a rewritten command. check_cd does its
 * cheap tests first, gathers roots and hook findings, then passes them to check_cd_command, which
 * parses the command, resolves each lasting cd target lexically and compares it with the roots by
 * match key. An override is consulted once there is a reason to refuse, and a subshell rewrite is
 * tried after that. Notices pass through a marker file per session, so the first is shown in full
 * and later ones are shortened.
 */
#include "guards/block_bad_cmd_cd/cd.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "core/path_norm.hpp"
#include "core/state_paths.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"
#include "guards/block_bad_cmd_state_files/state_files.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_cd {

namespace fs = std::filesystem;
using block_bad_cmd::effective_argv;
using shell_ast::command_words::unquoted_basename_lower;

namespace {

// Entries must stay lower case: mentions_cd_word lowers the command text before it searches for
// them, so a capital letter here would never match.
std::vector<std::string_view> cd_words(ShellDialect d) {
  switch (d) {
    case ShellDialect::Bash:
      return {"cd"};
    case ShellDialect::PowerShell:
      return {"cd", "chdir", "sl", "set-location"};
    case ShellDialect::Cmd:
      return {"cd", "chdir"};
  }
  return {"cd"};
}

// Letters, digits, '_', '-' and '.' continue a word, so "abcd" holds no cd word while "(cd" does.
// Bytes above ASCII count as boundaries, which can only make mentions_cd_word say yes more often.
bool boundary(char c) {
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.');
}

std::string lossy(const Path& p) {
  return common::utf8::lossy(p.native());
}

std::string key_of(const Path& p) {
  return path_norm::path_match_key(p);
}

bool is_listed(std::string_view name, ShellDialect d) {
  auto w = cd_words(d);
  return std::find(w.begin(), w.end(), name) != w.end();
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

// These words end up in the hook log as "policy=...". They differ from the enumerator names:
// InsideRoots is logged as "Relaxed" and AtRoot as "Strict".
std::string_view pin_mode_name(PinMode mode) {
  switch (mode) {
    case PinMode::Off:
      return "Off";
    case PinMode::InsideRoots:
      return "Relaxed";
    case PinMode::AtRoot:
      return "Strict";
  }
  return "Off";
}

// A cheap text filter that spares most of check_cd's work. It may say yes for a word inside an
// argument or a string; the parse in check_cd_command settles that later.
bool mentions_cd_word(std::string_view command, ShellDialect dialect) {
  const std::string text = common::ascii::lower(command);
  for (std::string_view w : cd_words(dialect)) {
    // The search resumes one byte after a failed hit, so a later occurrence still counts: in "abcd
    // cd" the hit at 2 fails because 'b' precedes it, and the one at 5 passes.
    for (std::size_t p = text.find(w); p != std::string::npos; p = text.find(w, p + 1)) {
      bool before = p == 0 || boundary(text[p - 1]);
      bool after = p + w.size() >= text.size() || boundary(text[p + w.size()]);
      if (before && after) return true;
    }
  }
  return false;
}

// Works on the text of the path alone, so symbolic links are not followed and the path need not
// exist. The root is kept apart from the other parts, where ".." cannot remove it: "/a/../../b"
// pops "a", drops the second ".." and gives "/b". Empty parts are skipped, so a trailing slash
// disappears.
Path normalize_path_lexically(const Path& p) {
  Path prefix = p.root_name();
  if (p.has_root_directory()) prefix /= p.root_directory();
  std::vector<Path> kept;
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  Path out = prefix;
  for (const auto& k : kept) out /= k;
  return out;
}

// Counts a leading slash, a leading backslash or a drive letter with a colon as absolute even
// where std::filesystem does not. On Linux "C:\x" is therefore not joined to the base, unlike in
// resolve_against and resolve_target_path.
Path resolve_path_lexically(const Path& base, const Path& p) {
  const std::string t = lossy(p);
  bool absolute = p.is_absolute() || starts_with(t, "/") || starts_with(t, "\\") ||
                  (t.size() >= 2 &&
                   ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':');
  return normalize_path_lexically(absolute ? p : base / p);
}

Path resolve_against(const Path& base, const Path& p) {
  return normalize_path_lexically(p.is_absolute() ? p : base / p);
}

Path resolve_target_path(const Path& base, std::string_view text) {
  Path p{std::string(text)};
  return normalize_path_lexically(p.is_absolute() ? p : base / p);
}

// Returns the directory that contains ".git", not ".git" itself. A plain file of that name counts
// too, which is how Git marks linked worktrees. A lookup error reads as absent and the climb goes
// on; it ends at the root, whose parent is itself, or when a relative path runs out of parents.
std::optional<Path> find_enclosing_git_dir(const Path& p) {
  Path cur = normalize_path_lexically(p);
  while (true) {
    std::error_code ec;
    if (fs::exists(cur / ".git", ec)) return cur;
    Path parent = cur.parent_path();
    if (parent == cur || parent.empty()) return std::nullopt;
    cur = parent;
  }
}

// Removes one layer, and only when both ends carry the same quote. The size test keeps a lone
// quote character from being taken as both its own start and end.
std::string strip_matching_quotes(std::string_view t) {
  if (t.size() >= 2 &&
      ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\'')))
    return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

std::string quote_command_for_message(std::string_view command) {
  std::string joined;
  for (std::string_view w : block_bad_cmd_read_rules::segment_words(command)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  // Count characters, not bytes, so a cut never splits one.
  std::size_t chars = 0, cut = joined.size();
  // The limit is 60 characters. A text of exactly 60 leaves the loop before the check and stays
  // whole; a 61st character sets the cut at the byte where it begins. A reported length of 0 still
  // advances one byte, so the loop ends on malformed text as well.
  for (std::size_t k = 0; k < joined.size();) {
    if (chars == 60) {
      cut = k;
      break;
    }
    std::size_t n = common::utf8::sequence_length(joined, k);
    k += n == 0 ? 1 : n;
    ++chars;
  }
  if (cut < joined.size()) return "`" + joined.substr(0, cut) + "\u2026`";
  return "`" + joined + "`";
}

// Names at most three roots to keep messages short: with five, the list ends in ", +2 more". An
// empty list gives an empty string.
std::string format_root_list(const std::vector<Path>& roots) {
  std::string out;
  for (std::size_t i = 0; i < roots.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += path_norm::display_path_slashes(roots[i]);
  }
  if (roots.size() > 3) out += fmt::format(", +{} more", roots.size() - 3);
  return out;
}

// The reason is placed after "and" and followed by a full stop, so callers pass a bare clause
// without closing punctuation. The hook note brings its own leading space, which leaves no gap
// when there is no hook.
std::string format_pinned_denial(std::string_view target, std::string_view reason,
                                 const std::vector<Path>& roots,
                                 const std::optional<std::string>& hook) {
  std::string hook_note =
      hook ? fmt::format(
                 " This repo has a cwd-sensitive hook ({}), which resolves its script path "
                 "against whatever cwd it inherits, so any drift breaks it.",
                 *hook)
           : std::string();
  return fmt::format(
      "Blocked `cd {}`: it mutates the session cwd for every later tool call, and {}.{} Use `(cd "
      "DIR && CMD)`, `git -C DIR ...` or an absolute path; `cd` back to a registered root ({}) is "
      "allowed to recover. Policy: `bash.block_cd` in .dorv/settings.json; override: "
      "DORV_BAD_CMD_OVERRIDE=block-cd:<reason>.",
      target, reason, hook_note, format_root_list(roots));
}

bool is_registered_root(const Path& p, const std::vector<Path>& roots) {
  const std::string k = key_of(p);
  return std::any_of(roots.begin(), roots.end(), [&](const Path& r) { return key_of(r) == k; });
}

// The slash is added before the prefix test so that "/repo" does not contain "/repo2". A root that
// already ends in a slash, such as "/", is left alone, since "//" would match none of its
// children.
bool is_within_root(const Path& p, const Path& root) {
  const std::string k = key_of(p), r = key_of(root);
  if (k == r) return true;
  std::string prefix = (!r.empty() && r.back() == '/') ? r : r + "/";
  return starts_with(k, prefix);
}

// Gives none when the command is not a directory change in this dialect. Otherwise the resolution
// is a path, no change, or unresolvable when the destination depends on something the shell alone
// knows. Callers must treat the last two differently: no change is harmless, while unresolvable is
// refused under AtRoot.
std::optional<CdTarget> cd_target(ShellDialect dialect, const Path& cwd,
                                  const std::optional<Path>& home, const ShellCommand& cmd) {
  auto argv = effective_argv(cmd);
  if (argv.empty() || !is_listed(unquoted_basename_lower(argv[0]), dialect)) return std::nullopt;
  // Relies on effective_argv returning the tail of cmd.words, so the difference in length turns an
  // argv index into a words index. With three words and two left in argv, the offset is 1 and
  // argv[1] is words[2].
  const std::size_t offset = cmd.words.size() - argv.size();
  std::optional<std::size_t> at;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Must come before the flag tests, which would skip "-" as an option and lose the request to
    // go to the previous directory.
    if (a == "-" || a.empty()) {
      at = i;
      break;
    }
    if (dialect == ShellDialect::Cmd) {
      // In "cd /d D:\x" the switch is passed over and the operand is found at index 2.
      if (a[0] == '-' || common::ascii::lower(a) == "/d") continue;
      at = i;
      break;
    }
    if (dialect == ShellDialect::PowerShell) {
      std::string l = common::ascii::lower(a);
      // The word after either parameter name is the target whatever it looks like, even with a
      // leading dash. A parameter name at the very end has no value and leaves the target unset.
      if (l == "-path" || l == "-literalpath") {
        if (i + 1 < argv.size()) {
          at = i + 1;
          break;
        }
        continue;
      }
    }
    if (a[0] == '-') continue;
    at = i;
    break;
  }
  CdTarget t;
  // Without an operand Bash goes to the home directory, which is unresolvable if home is unknown,
  // while the other dialects are taken to stay where they are. Here "shown" stays unset, and
  // check_cd_command prints "<home>" for it.
  if (!at) {
    if (dialect == ShellDialect::Bash) {
      if (home) {
        t.resolution = {CdResolution::Kind::path, normalize_path_lexically(*home)};
      } else {
        t.resolution = {CdResolution::Kind::unresolvable, {}};
      }
    } else {
      t.resolution = {CdResolution::Kind::no_change, {}};
    }
    return t;
  }
  // Messages show the word as it was typed, from word_sources, while the resolution below uses the
  // parsed word. The bounds test covers a command with fewer sources than words.
  const std::size_t pos = offset + *at;
  t.shown =
      pos < cmd.word_sources.size() ? strip_matching_quotes(cmd.word_sources[pos]) : argv[*at];
  const auto& word = cmd.words[pos];
  if (!word.is_literal()) {
    t.resolution = {CdResolution::Kind::unresolvable, {}};
    return t;
  }
  // A literal, non-empty cwd on the command itself wins over the caller's cwd. With "/r/a" there,
  // the target "sub" resolves to "/r/a/sub".
  Path base = cmd.cwd.is_literal() && !cmd.cwd.text.empty() ? Path(cmd.cwd.text) : cwd;
  std::string text = strip_matching_quotes(common::utf8::trim_white_space(word.text));
  if (text.empty()) {
    t.resolution = {CdResolution::Kind::no_change, {}};
    return t;
  }
  // The previous directory is not known here, so "-" cannot be resolved.
  if (text == "-") {
    t.resolution = {CdResolution::Kind::unresolvable, {}};
    return t;
  }
  // Has to run before the test for "$%`" below, which would class "$HOME/src" as unresolvable.
  // References match without regard to case and need a slash or backslash after them, so "~bob"
  // and "$HOMEX" are not taken for home. For "~/src" the reference has length 1 and substr(2)
  // leaves "src".
  if (home) {
    static constexpr std::array<std::string_view, 7> kRefs = {
        "~", "$HOME", "${HOME}", "$env:USERPROFILE", "$env:HOME", "%USERPROFILE%", "%HOME%"};
    for (std::string_view ref : kRefs) {
      std::string lower = common::ascii::lower(text), lref = common::ascii::lower(ref);
      if (lower == lref) {
        t.resolution = {CdResolution::Kind::path, normalize_path_lexically(*home)};
        return t;
      }
      if (starts_with(lower, lref) && text.size() > ref.size() &&
          (text[ref.size()] == '/' || text[ref.size()] == '\\')) {
        t.resolution = {CdResolution::Kind::path,
                        normalize_path_lexically(*home / text.substr(ref.size() + 1))};
        return t;
      }
    }
  }
  // An expansion character still present means the shell would change this text further, so
  // joining it to the base would give a path the shell may never visit.
  if (text.find_first_of("$%`") != std::string::npos) {
    t.resolution = {CdResolution::Kind::unresolvable, {}};
    return t;
  }
  t.resolution = {CdResolution::Kind::path, resolve_target_path(base, text)};
  return t;
}

namespace {

// Lists the cd targets whose effect outlasts the command, in command order. The local analyses
// object serves callers that pass none; it is declared beside "parsed" so that it outlives any
// reference into it.
std::vector<CdTarget> persisting_targets(std::string_view command, ShellDialect dialect,
                                         const Path& cwd, const std::optional<Path>& home,
                                         const block_bad_cmd::CommandAnalyses* analyses = nullptr) {
  std::optional<std::string> cwd_text = lossy(cwd), home_text;
  if (home) home_text = lossy(*home);
  block_bad_cmd::CommandAnalyses own;
  const auto& parsed = (analyses ? *analyses : own).get(command, dialect, cwd_text, home_text);
  std::vector<CdTarget> out;
  for (const auto& c : parsed.commands) {
    using shell_ast::ExecScope;
    // A directory change in a pipeline, subshell, substitution or nested script is taken to end
    // with it. So "(cd a && ls)" contributes nothing, while "cd a && ls" contributes "a".
    if (c.pipeline || c.substitution_depth != 0 || c.context.scope == ExecScope::Subshell ||
        c.context.scope == ExecScope::Substitution || c.context.scope == ExecScope::NestedScript)
      continue;
    if (auto t = cd_target(dialect, cwd, home, c)) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

// Returns the text for the first target that breaks the policy, or none. Each target is tested by
// itself, not just the final one, so "cd /tmp && cd /repo" is refused for "/tmp" even though it
// ends at a root. With no roots there is nothing to compare against, and the command passes.
std::optional<std::string> check_cd_command(std::string_view command, ShellDialect dialect,
                                            PinMode mode, const Path& cwd,
                                            const std::vector<Path>& roots,
                                            const std::optional<Path>& home,
                                            const std::optional<std::string>& hook,
                                            const block_bad_cmd::CommandAnalyses* analyses) {
  if (mode == PinMode::Off || roots.empty()) return std::nullopt;
  for (const auto& t : persisting_targets(command, dialect, cwd, home, analyses)) {
    const std::string shown = t.shown.value_or("<home>");
    switch (t.resolution.kind) {
      case CdResolution::Kind::no_change:
        break;
      case CdResolution::Kind::unresolvable:
        // InsideRoots lets an unresolvable target through; AtRoot needs proof that the target is a
        // root and refuses it.
        if (mode == PinMode::AtRoot)
          return format_pinned_denial(
              shown, "its target cannot be resolved without running the shell", roots, hook);
        break;
      case CdResolution::Kind::path:
        if (mode == PinMode::InsideRoots) {
          bool inside = std::any_of(roots.begin(), roots.end(), [&](const Path& r) {
            return is_within_root(t.resolution.path, r);
          });
          if (!inside)
            return fmt::format(
                "Blocked `cd {}`: it moves the session cwd outside the registered repos ({}) for "
                "every later tool call. Use `(cd DIR && CMD)`, `git -C DIR ...` or an absolute "
                "path. Policy: `bash.block_cd` in .dorv/settings.json; override: "
                "DORV_BAD_CMD_OVERRIDE=block-cd:<reason>.",
                shown, format_root_list(roots));
        } else if (!is_registered_root(t.resolution.path, roots)) {
          // AtRoot wants the root itself, not a place below it: with root "/repo", "cd /repo/src"
          // is refused here but passes under InsideRoots.
          return format_pinned_denial(shown, "it is not a registered repo root", roots, hook);
        }
        break;
    }
  }
  return std::nullopt;
}

// Targets that are unresolvable or change nothing are left out without a sign, so an empty result
// does not prove that the command has no cd. Repeated targets stay repeated.
std::vector<Path> command_cd_targets(std::string_view command, ShellDialect dialect,
                                     const Path& cwd, const std::optional<Path>& home) {
  std::vector<Path> out;
  for (const auto& t : persisting_targets(command, dialect, cwd, home))
    if (t.resolution.kind == CdResolution::Kind::path) out.push_back(t.resolution.path);
  return out;
}

// Tests for "cd" alone because subshell_rewrite, which relies on it, accepts no dialect but Bash.
bool is_cd_command(const ShellCommand& cmd) {
  auto argv = effective_argv(cmd);
  return !argv.empty() && unquoted_basename_lower(argv[0]) == "cd";
}

// Tells whether wrapping the commands in a subshell could lose an effect meant for the session: in
// "cd x && export A=1" the variable would vanish with the subshell. The array size is written out,
// so raising it without adding a name leaves an empty entry that would match a word made of quotes
// alone.
bool has_shell_state_command(const std::vector<ShellCommand>& commands) {
  static constexpr std::array<std::string_view, 26> kBuiltins = {
      ".",      "set",    "exit",    "exec",    "popd",    "eval",     "trap",   "wait",   "alias",
      "unset",  "pushd",  "shopt",   "umask",   "local",   "shift",    "export", "source", "return",
      "ulimit", "disown", "unalias", "declare", "typeset", "readonly", "fg",     "bg"};
  for (const auto& c : commands) {
    if (c.substitution_depth != 0 || c.context.scope != shell_ast::ExecScope::Shell) continue;
    // Background jobs, heredocs, commands in a parse error and commands without words count as a
    // yes, which makes subshell_rewrite give up.
    if (c.context.background || c.context.in_error || c.heredoc || c.words.empty()) return true;
    std::string_view first = c.words[0].text;
    while (!first.empty() && (first.front() == '"' || first.front() == '\''))
      first.remove_prefix(1);
    while (!first.empty() && (first.back() == '"' || first.back() == '\'')) first.remove_suffix(1);
    // Both spellings are compared: the first word with its outer quotes trimmed, and its lowered
    // base name.
    std::string key = unquoted_basename_lower(c.words[0].text);
    for (std::string_view b : kBuiltins)
      if (first == b || key == b) return true;
  }
  return false;
}

// Gives the command wrapped in parentheses, or none whenever the wrapped form might not do the
// same work. " cd /tmp && ls " becomes "(cd /tmp && ls)". None is not an error; check_cd then
// falls back to a refusal.
std::optional<std::string> subshell_rewrite(std::string_view command, ShellDialect dialect) {
  std::string_view t = common::utf8::trim_white_space(command);
  if (dialect != ShellDialect::Bash || t.empty()) return std::nullopt;
  // Some of these would swallow the added parenthesis: in "cd x # note" it would become part of
  // the comment, and after a trailing backslash it would be escaped.
  if (t.find_first_of("\n\r#`") != std::string_view::npos ||
      t.find("<<") != std::string_view::npos || t.back() == '\\')
    return std::nullopt;
  auto parsed = block_bad_cmd_rm_override::parse_command_with_home(t, ShellDialect::Bash,
                                                                   std::nullopt, std::nullopt);
  // Variables set inside a subshell are gone when it ends, so a command that changes any is not
  // wrapped. The same holds for the function definitions tested next.
  if (parsed.parse_error || parsed.nesting_capped || !parsed.modified_variables.empty() ||
      parsed.commands.empty())
    return std::nullopt;
  for (const auto& c : parsed.constructs)
    if (c.kind == shell_ast::ConstructKind::FunctionDefinition) return std::nullopt;
  const auto& first = parsed.commands.front();
  if (first.pipeline || first.substitution_depth != 0 || first.context.in_error ||
      (first.context.scope != shell_ast::ExecScope::Shell &&
       first.context.scope != shell_ast::ExecScope::FunctionBody) ||
      !is_cd_command(first))
    return std::nullopt;
  if (has_shell_state_command(parsed.commands)) return std::nullopt;
  return "(" + std::string(t) + ")";
}

std::string describe_subshell_rewrite(std::string_view given, std::string_view rewritten) {
  return fmt::format(
      "[dorv] ran {} instead of {}: cd would move the session cwd out of its pinned root(s) "
      "(bash.block_cd); the subshell runs the same commands and leaves the session where it was",
      quote_command_for_message(rewritten), quote_command_for_message(given));
}

// Returns the message in full the first time a session gets one and a shorter form afterwards. The
// marker depends on the session key and not on the kind of message, so a rewrite notice also
// shortens a later refusal. Without a state directory or a session key nothing can be remembered,
// and the text stays full.
std::string append_advisory_once(const std::optional<Path>& state_dir,
                                 const std::optional<std::string>& session_key,
                                 std::string_view message) {
  if (!state_dir || !session_key || session_key->empty()) return std::string(message);
  const Path folder = *state_dir / "block-cd-seen";
  const Path marker =
      folder /
      (block_bad_cmd_state_files::digest_hex({"dorv-block-cd-seen-v1", *session_key}) + ".seen");
  std::error_code ec;
  (void)fs::symlink_status(marker, ec);
  // No error means the marker exists. The branches below recognise messages by their wording, so
  // changing the start of describe_subshell_rewrite's text or the refusal texts means changing
  // these tests too.
  if (!ec) {
    if (starts_with(message, "[dorv] ran "))
      return "[dorv] cd ran in a subshell to preserve the session cwd (bash.block_cd).";
    if (starts_with(message, "[dorv verify-ratio] ")) {
      // Keeps the first sentence. If ". " does not occur, find gives npos and substr keeps the
      // whole message.
      std::size_t dot = message.find(". ");
      return std::string(message.substr(0, dot)) + ". Scope checks to what changed.";
    }
    // Both refusals quote the command and put a colon after it, so "Blocked `cd /tmp`: it
    // moves..." is cut to "Blocked `cd /tmp`". The phrase searched for next occurs in the
    // InsideRoots refusal and not in the AtRoot one, which selects the hint.
    std::size_t at = message.find("`:");
    if (at != std::string_view::npos) {
      std::string_view hint = message.find("outside the registered repos") != std::string_view::npos
                                  ? "cd back to a registered root"
                                  : "session cwd is pinned";
      return fmt::format(
          "[block-cd] {} ({}); use `(cd DIR && CMD)` or an absolute path. override: "
          "DORV_BAD_CMD_OVERRIDE=block-cd:<reason>",
          message.substr(0, at + 1), hint);
    }
    return std::string(message);
  }
  // Any error other than a missing marker leaves it unknown whether the notice was seen, so the
  // full text is shown and nothing is written.
  if (ec != std::errc::no_such_file_or_directory) return std::string(message);
  // Old state is pruned just when a new marker is about to be added. The result of the write is
  // ignored, as a failure merely means the next notice is shown in full again.
  block_bad_cmd_state_files::prune_state_dir(folder, std::chrono::system_clock::now());
  (void)block_bad_cmd_state_files::write_state_atomically(marker, "1", true);
  return std::string(message);
}

std::string append_advisory_once_in_state_dir(std::string_view message,
                                              const std::optional<std::string>& session_key) {
  auto state = state_paths::state_dir();
  return append_advisory_once(state ? std::optional<Path>(*state) : std::nullopt, session_key,
                              message);
}

// Applies the same root tests as check_cd_command, but to the directory the session is already in,
// so it can report a move that the command scan did not catch. None means the policy is off, there
// are no roots, or the directory is acceptable.
std::optional<std::string> describe_cwd_change(const Path& cwd, PinMode mode,
                                               const std::vector<Path>& roots) {
  if (mode == PinMode::Off || roots.empty()) return std::nullopt;
  std::string_view phrase;
  if (mode == PinMode::AtRoot) {
    if (is_registered_root(cwd, roots)) return std::nullopt;
    phrase = "which the `bash.block_cd` policy pins to a registered root";
  } else {
    if (std::any_of(roots.begin(), roots.end(),
                    [&](const Path& r) { return is_within_root(cwd, r); }))
      return std::nullopt;
    phrase = "outside the registered repos the `bash.block_cd` policy pins the session to";
  }
  return fmt::format(
      "CwdChanged: the session cwd moved to {}, {} ({}). A chdir from an alias or a script "
      "can bypass the PreToolUse scanner, which is why this event exists. Nothing was blocked and "
      "dorv's hooks stay correctly rooted (containment is resolved per path), but `cd` back into "
      "a registered repo to restore the invariant. This is a hygiene warning; to silence it set "
      "`bash.block_cd` to false or migrate every hook to .dorv/hooks.json.",
      path_norm::display_path_slashes(cwd), phrase, format_root_list(roots));
}

CdVerdict check_cd(const block_bad_cmd::HookToolCall& call, ShellDialect dialect,
                   const CdCheckContext& ctx) {
  // The text test comes first because it needs no file access; the climb for ".git" and the hook
  // scan follow only for commands that mention a cd word.
  if (!mentions_cd_word(call.command, dialect)) return {};
  if (ctx.block_cd == settings::BlockCdSetting::Off) return {};
  auto repo = find_enclosing_git_dir(Path(call.cwd));
  if (!repo) return {};
  auto home = main::home_dir();
  PinMode mode = PinMode::AtRoot;
  std::optional<std::string> hook;
  // The scan runs for every setting other than Off, since its first sensitive hook is also quoted
  // in the refusal text.
  CwdHookScan scan = find_cwd_sensitive_hooks(*repo, home);
  // Auto derives the mode from the hooks: none at all means no check, hooks that do not depend on
  // the cwd give InsideRoots, and one that does gives AtRoot. Any other setting keeps AtRoot.
  if (ctx.block_cd == settings::BlockCdSetting::Auto) {
    if (!scan.any_hooks && !scan.has_dorv_hooks) return {};
    mode = scan.cwd_sensitive.empty() ? PinMode::InsideRoots : PinMode::AtRoot;
  }
  hook = describe_first_sensitive_hook(scan);
  std::vector<Path> roots =
      ctx.registered_roots ? ctx.registered_roots(*repo) : std::vector<Path>{*repo};
  auto reason = check_cd_command(call.command, dialect, mode, Path(call.cwd), roots, home, hook,
                                 ctx.analyses);
  if (!reason) return {};
  const std::string policy(pin_mode_name(mode));
  // Asked only once there is a reason to refuse, so the log records an override where it changed
  // the outcome.
  if (ctx.override_reason) {
    if (auto why = ctx.override_reason("block-cd")) {
      block_bad_cmd::append_hook_log(
          fmt::format("block_cd_override_accepted policy={} reason={}", policy, *why));
      return {};
    }
  }
  // Tried before the refusal so that the work can still run while the session stays where it was.
  if (ctx.rewrite_allowed) {
    if (auto rewritten = subshell_rewrite(call.command, dialect)) {
      block_bad_cmd::append_hook_log(fmt::format("block_cd_substituted policy={}", policy));
      std::string notice = append_advisory_once_in_state_dir(
          describe_subshell_rewrite(call.command, *rewritten), call.session_id);
      return CdRewrite{*rewritten, std::move(notice)};
    }
  }
  block_bad_cmd::append_hook_log(fmt::format("block_cd_denied policy={}", policy));
  return CdRefusal{append_advisory_once_in_state_dir(*reason, call.session_id)};
}

}  // namespace dorv::block_bad_cmd_cd
