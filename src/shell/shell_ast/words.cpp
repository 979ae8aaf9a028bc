/*
 * Turns a command text into a parsed result and follows the scripts that a command's words hand to
 * another shell. For a whole text, an environment is built from the seed and the analyser of the
 * chosen dialect fills a builder. For a single command's words, carriers such as `find -exec` and
 * `uv run` are peeled off first, then the script text is picked out by the program's name. That
 * script goes through the same analysers into the caller's builder, so nested findings join the
 * outer result. A depth limit stops scripts nested too deeply.
 */
#include "shell/shell_ast/words.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "common/ascii.hpp"
#include "shell/shell_ast/bash.hpp"
#include "shell/shell_ast/cmd.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/powershell.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::shell_ast::words {

// Options whose value is the next word. In `uv run --with x python`, `--with` must be listed here,
// or `x` would be taken for the program.
const std::vector<std::string_view> UV_RUN_VALUE_OPTIONS = {"--allow-insecure-host",
                                                            "--cache-dir",
                                                            "--color",
                                                            "--config-setting",
                                                            "--config-settings-package",
                                                            "--config-file",
                                                            "--default-index",
                                                            "--directory",
                                                            "--env-file",
                                                            "--exclude-newer-package",
                                                            "--exclude-newer",
                                                            "--extra",
                                                            "--extra-index-url",
                                                            "--find-links",
                                                            "--fork-strategy",
                                                            "--group",
                                                            "--gui-script",
                                                            "--index",
                                                            "--index-url",
                                                            "--index-strategy",
                                                            "--keyring-provider",
                                                            "--link-mode",
                                                            "--module",
                                                            "--no-binary-package",
                                                            "--no-build-isolation-package",
                                                            "--no-build-package",
                                                            "--no-editable-package",
                                                            "--no-extra",
                                                            "--no-group",
                                                            "--no-sources-package",
                                                            "--only-group",
                                                            "--package",
                                                            "--prerelease",
                                                            "--project",
                                                            "--python",
                                                            "--python-platform",
                                                            "--refresh-package",
                                                            "--reinstall-package",
                                                            "--resolution",
                                                            "--script",
                                                            "--upgrade-group",
                                                            "--upgrade-package",
                                                            "--with",
                                                            "--with-editable",
                                                            "--with-requirements"};

namespace {
constexpr std::array<std::string_view, 8> kUvShortValueOptions = {"-C", "-P", "-f", "-i",
                                                                  "-m", "-p", "-s", "-w"};
// Bounds the peeling loop; whatever word leads after the eighth peel is treated as the final
// command.
constexpr int kMaxPeels = 8;
// The test against this uses `>`, so a script met at depth 7 is still analysed and one at depth 8
// is not.
constexpr std::uint64_t kMaxSubstitutionDepth = 7;
}  // namespace

// Matches the whole word, so `--with=x` gives false. Callers look for `=` first and count such an
// option as one word.
bool uv_run_value_option(std::string_view o) {
  return std::find(UV_RUN_VALUE_OPTIONS.begin(), UV_RUN_VALUE_OPTIONS.end(), o) !=
             UV_RUN_VALUE_OPTIONS.end() ||
         std::find(kUvShortValueOptions.begin(), kUvShortValueOptions.end(), o) !=
             kUvShortValueOptions.end();
}

namespace {
// Shared by all threads. Only analyze_command adds to it; nested scripts go straight to a
// dialect's analyser and are not counted.
std::atomic<std::size_t> analyses{0};
}  // namespace

std::size_t analyses_made() {
  return analyses.load(std::memory_order_relaxed);
}

ParsedShellCommand analyze_command(std::string_view text, ShellDialect dialect,
                                   const ShellEnvSeed& seed) {
  analyses.fetch_add(1, std::memory_order_relaxed);
  ShellEnv env = ShellEnv::from_seed(seed, dialect);
  ShellCommandBuilder b;
  const WalkContext top = WalkContext::top();
  switch (dialect) {
    case ShellDialect::Bash:
      bash::analyze_bash(text, env, top, b);
      break;
    case ShellDialect::PowerShell:
      powershell::analyze_powershell(text, env, top, b);
      break;
    default:
      cmd::analyze_cmd(text, env, top, b);
      break;
  }
  // Set after the walk, so the result carries the dialect of the outer text whatever dialects its
  // nested scripts used.
  b.out.dialect = dialect;
  return std::move(b.out);
}

// One word that is not literal voids the whole join, because a script with an unknown part could
// not be read faithfully. An empty span gives an empty text, not nothing.
std::optional<std::string> join_literal_words(std::span<const ShellWord> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!words[i].is_literal()) return std::nullopt;
    if (i > 0) out.push_back(' ');
    out += words[i].text;
  }
  return out;
}

namespace {

// The inner command of `uv run ...`: the words where the program starts, or nothing.
std::optional<std::size_t> uv_run_inner(std::span<const ShellWord> w, std::size_t after_run) {
  // The result is an index into `w` itself. For `uv run --with x -q python a.py` the scan starts
  // at 2, steps to 4 over the option and its value, then to 5, and returns 5 for `python`.
  std::size_t i = after_run;
  while (i < w.size()) {
    const ShellWord& x = w[i];
    if (!x.is_literal() || x.text.empty() || x.text[0] != '-') return i;
    const std::string& t = x.text;
    // The value of `--script` is a Python file, not a command to follow. The test must come before
    // the value-option lookup, whose list also holds `--script`.
    if (t == "--script" || t.rfind("--script=", 0) == 0) return std::nullopt;
    // The word after `--` is the program even when it starts with a dash; a trailing `--` leaves
    // no program.
    if (t == "--") return i + 1 < w.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    if (t.find('=') != std::string::npos) {
      i += 1;
    } else if (uv_run_value_option(t)) {
      // This may step past the end when the value is missing; the loop then stops and nothing is
      // returned.
      i += 2;
    } else {
      i += 1;
    }
  }
  return std::nullopt;
}

}  // namespace

void analyze_inner_commands(std::span<const ShellWord> words, ShellEnv& env, const WalkContext& ctx,
                            ShellCommandBuilder& out) {
  // The words from the real command on: a view of the given words until a carrier is peeled.
  std::vector<ShellWord> owned;
  // Leading wrappers are dropped before the first name is looked at, so the loop below sees a
  // carrier or the real command first.
  std::span<const ShellWord> cur = words.subspan(command_words::skip_command_wrappers(words));
  for (int peel = 0; peel < kMaxPeels && !cur.empty() && cur[0].is_literal(); ++peel) {
    const std::string name = command_words::unquoted_basename_lower(cur[0].text);
    std::vector<ShellWord> inner;
    if (name == "busybox" && cur.size() >= 2) {
      inner.assign(cur.begin() + 1, cur.end());
    } else if (name == "find") {
      std::size_t i = 1;
      for (; i < cur.size(); ++i) {
        const ShellWord& x = cur[i];
        if (x.is_literal() &&
            (x.text == "-exec" || x.text == "-execdir" || x.text == "-ok" || x.text == "-okdir")) {
          break;
        }
      }
      // Without an exec action, `find` hands no words to another program, so there is nothing to
      // follow.
      if (i >= cur.size()) return;
      for (std::size_t j = i + 1; j < cur.size(); ++j) {
        const ShellWord& x = cur[j];
        // The terminator may arrive with or without its backslash. `find . -exec sh -c ls \;`
        // leaves `sh -c ls` for the next round.
        if (x.is_literal() && (x.text == ";" || x.text == "\\;" || x.text == "+")) break;
        inner.push_back(x);
      }
      if (inner.empty()) return;
    } else if (name == "uv" && cur.size() >= 2 && cur[1].is_literal() && cur[1].text == "run") {
      // Scanning starts at 2, past `uv` and `run`, and the index counts from the start of `cur`,
      // so it is used unchanged for the copy below.
      const auto at = uv_run_inner(cur, 2);
      if (!at) return;
      inner.assign(cur.begin() + static_cast<long>(*at), cur.end());
    } else {
      break;
    }
    // Wrappers can stand behind a carrier as well, so they are skipped again after each peel.
    const std::size_t skip = command_words::skip_command_wrappers(inner);
    // `inner` is a copy, so `cur` may still point into `owned` until here.
    owned.assign(inner.begin() + static_cast<long>(skip), inner.end());
    // The assignment above may have moved or overwritten the storage `cur` was viewing, so the
    // view must be renewed before the loop condition reads it.
    cur = owned;
  }
  // The program must be known to choose a rule below; a name that is not literal ends the search,
  // as does a carrier with only wrappers behind it.
  if (cur.empty() || !cur[0].is_literal()) return;

  const std::string name = command_words::unquoted_basename_lower(cur[0].text);
  const std::span<const ShellWord> args = cur.subspan(1);
  std::optional<std::string> script;
  ShellDialect dialect = ShellDialect::Bash;
  bool same_env = false;
  auto join_after = [&](std::size_t i) -> std::optional<std::string> {
    // Keeps a flag with nothing after it apart from an empty script: joining no words would give
    // an empty text.
    if (i >= args.size()) return std::nullopt;
    return join_literal_words(args.subspan(i));
  };
  if (command_words::is_posix_shell_name(name)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ShellWord& a = args[i];
      // Long options (`--norc`) are not the script flag, whatever letters they hold.
      if (a.is_literal() && a.text.size() > 1 && a.text[0] == '-' && a.text[1] != '-' &&
          a.text.find('c') != std::string::npos) {
        // Only the word after the flag is the script; later words are its positional parameters.
        // Letters may be bundled, so `bash -lc 'ls' x` gives `ls`.
        if (i + 1 < args.size() && args[i + 1].is_literal()) script = args[i + 1].text;
        break;
      }
    }
  } else if (name == "su" || name == "script" || name == "flock") {
    // Each of them hands the value of -c to a shell.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      const ShellWord& a = args[i];
      if (a.is_literal() && (a.text == "-c" || a.text == "--command")) {
        // A value that is not literal leaves `script` unset, and the call ends without analysing
        // anything.
        if (args[i + 1].is_literal()) script = args[i + 1].text;
        break;
      }
    }
  } else if (name == "cmd") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_literal()) continue;
      const std::string l = common::ascii::lower(args[i].text);
      if (l == "/c" || l == "/k" || l == "/r") {
        // `cmd` takes the rest of its line as the command, so `cmd /c echo a b` gives `echo a b`.
        script = join_after(i + 1);
        break;
      }
    }
    dialect = ShellDialect::Cmd;
  } else if (name == "eval") {
    script = join_after(0);
    // `eval` runs in the current shell, so variables it sets must be visible to the commands that
    // follow.
    same_env = true;
  } else if (name == "pwsh" || name == "powershell") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].is_literal()) continue;
      const std::string l = common::ascii::lower(args[i].text);
      if (l == "-c" || l == "/c" || l == "-com" || l == "-command") {
        // PowerShell also joins the words after its command flag into one script, unlike the POSIX
        // shells above.
        script = join_after(i + 1);
        break;
      }
    }
    dialect = ShellDialect::PowerShell;
  }
  if (!script) return;
  if (ctx.substitution_depth > kMaxSubstitutionDepth) {
    // The cap is recorded in the result, so a reader can tell that a nested script was left out.
    out.set_nesting_capped();
    return;
  }
  const WalkContext inner_ctx = ctx.nested(ExecScope::NestedScript);
  ShellEnv fresh;
  ShellEnv& target = same_env ? env : fresh;
  // `target` already refers to `fresh`, so it sees the value assigned here. Both live only until
  // this call returns, and the script's own assignments go there, not directly into `env`.
  if (!same_env) fresh = ShellEnv::for_nested_script(env, dialect != ShellDialect::Bash);
  switch (dialect) {
    case ShellDialect::Bash:
      bash::analyze_bash(*script, target, inner_ctx, out);
      break;
    case ShellDialect::PowerShell:
      powershell::analyze_powershell(*script, target, inner_ctx, out);
      break;
    case ShellDialect::Cmd:
      cmd::analyze_cmd(*script, target, inner_ctx, out);
      break;
  }
}

}  // namespace dorv::shell_ast::words
