/*
 * Reduces the words of a command to the program that really runs, and carries the effect of shell
 * builtins over to a ShellEnv. A command word is first cut to its lower-case stem, and wrappers,
 * shells and builtins are all matched by that stem, so quotes, folders and letter case are gone
 * before a comparison. The stdin-shell test starts behind the wrappers, while the builtin step
 * looks at the first word it is given. Directory builtins change the env's working directory and
 * stack, and what is no builtin goes on to the inner-command scan.
 */
#include "shell/shell_ast/command_words.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::shell_ast::command_words {

namespace {

// A word of printable ASCII without white space, quotes, separators, dots or colons is its own
// stem: nothing to trim, no folder, no drive and no extension. Each such byte maps to its lower
// case, every other byte to 0.
constexpr std::array<char, 256> kPlainLower = [] {
  // The table starts as all zeros, so the space, control bytes and everything from 0x7F up count
  // as not plain without being listed.
  std::array<char, 256> t{};
  for (int c = '!'; c <= '~'; ++c)
    t[static_cast<std::size_t>(c)] = common::ascii::to_lower(static_cast<char>(c));
  // Must come after the loop above, which gives these printable bytes a non-zero value.
  for (const char c : std::string_view("\"'/\\.:")) t[static_cast<unsigned char>(c)] = 0;
  return t;
}();

// An empty word passes, so the caller has to rule that out itself.
bool is_plain_name(std::string_view word) {
  for (const char c : word)
    if (kPlainLower[static_cast<unsigned char>(c)] == 0) return false;
  return true;
}

}  // namespace

std::string unquoted_basename_lower(std::string_view word) {
  // The guards ask this of every word of every command; most are plain names, checked and
  // lowered in one pass straight into the answer, which a short one fits without a heap block (a
  // long one is checked first, so that no block is taken for a word that is not plain). Every
  // road returns `out` itself, so the answer is built where the caller keeps it.
  constexpr std::size_t kShort = 15;
  std::string out;
  // A short word is taken as plain on trust and found out during the copy below; an empty one goes
  // straight to the slow road.
  bool plain = !word.empty() && (word.size() <= kShort || is_plain_name(word));
  if (plain) {
    // The number returned becomes the length of the string. For "a.out" the 'a' is written, the
    // '.' maps to 0, and returning 0 leaves `out` empty while the cleared flag sends the word to
    // the slow road.
    out.resize_and_overwrite(word.size(), [&](char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        const char l = kPlainLower[static_cast<unsigned char>(word[i])];
        if (l == 0) {
          plain = false;
          return std::size_t{0};
        }
        p[i] = l;
      }
      return n;
    });
  }
  if (!plain) {
    // White space goes first because it can stand outside the quotes and would keep them from
    // being at the ends. A word without a stem leaves `out` empty, which matches no name in the
    // tables here.
    auto stem =
        path_norm::program_stem(text::trim_quote_chars(common::utf8::trim_white_space(word)));
    if (stem) out = common::ascii::lower(*stem);
  }
  return out;
}

namespace {

// value_options lists the options whose value is the next word. An option not listed counts as one
// word, which also fits a value written in the same word, as in --user=root.
struct Wrapper {
  std::string_view name;
  std::span<const std::string_view> value_options;
};

// Built at compile time: a hook process asks once, and a table made at run time would cost it more
// than the question.
constexpr std::string_view kEnvValues[] = {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"};
constexpr std::string_view kExecValues[] = {"-a"};
constexpr std::string_view kSudoValues[] = {"-u", "-g", "-h", "-p", "-U", "-C",
                                            "-D", "-r", "-t", "-T", "--user", "--group"};
constexpr std::string_view kNiceValues[] = {"-n", "--adjustment"};
constexpr std::string_view kXargsValues[] = {
    "-n", "-L", "-P", "-I", "-i", "-d", "-E", "-e", "-s", "-a", "--max-lines", "--max-procs",
    "--delimiter", "--max-args", "--arg-file"};
constexpr std::string_view kIoniceValues[] = {"-c", "-n", "-p", "-P", "-u"};
constexpr std::string_view kStdbufValues[] = {"-i", "-o", "-e"};
constexpr std::string_view kTimeoutValues[] = {"-s", "-k", "--signal", "--kill-after"};

// Names are compared with the result of unquoted_basename_lower, so they have to be lower case and
// without an extension. An empty list means that each option of the wrapper takes one word.
constexpr Wrapper kWrappers[] = {
    {"env", kEnvValues},     {"exec", kExecValues},     {"sudo", kSudoValues},
    {"doas", kSudoValues},   {"nice", kNiceValues},     {"xargs", kXargsValues},
    {"ionice", kIoniceValues}, {"stdbuf", kStdbufValues}, {"time", {}},
    {"nohup", {}},           {"setsid", {}},            {"command", {}},
    {"builtin", {}},         {"timeout", kTimeoutValues},
};

// A lone "-" is no option, which lets `cd -` reach the directory code as a target.
bool is_option(const ShellWord& w) {
  return w.is_literal() && w.text.size() >= 2 && w.text[0] == '-';
}

// Needs a variable name before the first '=': A_1=x passes, while =x and 1A=x do not. The value
// may be empty.
bool is_env_assignment(std::string_view t) {
  const auto eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (common::ascii::is_digit(t[0])) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    if (!common::ascii::is_alnum(t[i]) && t[i] != '_') return false;
  }
  return true;
}

}  // namespace

// `pos` moves only when a command is found behind the wrapper, so a wrapper with nothing to run is
// itself the answer. In `sudo -u root env A=1 git`, -u takes root along and `pos` becomes 3 (env);
// the assignment is passed over and `pos` becomes 5 (git), which is no wrapper and ends the
// search.
std::size_t skip_command_wrappers(std::span<const ShellWord> words) {
  std::size_t pos = 0;
  for (int removed = 0; removed < 8; ++removed) {
    if (pos >= words.size() || !words[pos].is_literal()) return pos;
    const std::string name = unquoted_basename_lower(words[pos].text);
    const auto it = std::find_if(std::begin(kWrappers), std::end(kWrappers),
                                 [&](const Wrapper& w) { return w.name == name; });
    if (it == std::end(kWrappers)) return pos;
    std::size_t i = pos + 1;
    bool found_command = false;
    while (i < words.size()) {
      const ShellWord& w = words[i];
      // A word whose value is unknown cannot be read as an option, so it is taken as the command;
      // the next round then stops on it.
      if (!w.is_literal()) {
        found_command = true;
        break;
      }
      // After "--" the next word is the command even if it begins with a dash.
      if (w.text == "--") {
        ++i;
        found_command = i < words.size();
        break;
      }
      if (name == "env" && is_env_assignment(w.text)) {
        ++i;
        continue;
      }
      if (!is_option(w)) {
        found_command = true;
        break;
      }
      // Here `command` only looks a name up and does not run it, so it stays the command itself.
      if (name == "command" && (w.text == "-v" || w.text == "-V")) return pos;
      const bool takes_value = std::find(it->value_options.begin(), it->value_options.end(),
                                         std::string_view(w.text)) != it->value_options.end();
      // This can step past the end: `sudo -u` goes from 1 to 3 with two words, the loop ends with
      // no command found, and `pos` stays on sudo.
      i += takes_value ? 2 : 1;
    }
    // The first word that is no option is the time limit: in `timeout 5 git` the index moves from
    // 1 to 2. With `timeout 5` alone nothing is left, and timeout remains the command.
    if (name == "timeout" && found_command) {
      ++i;  // the duration
      found_command = i < words.size();
    }
    if (!found_command || i >= words.size()) return pos;
    pos = i;
  }
  return pos;
}

bool is_posix_shell_name(std::string_view n) {
  static constexpr std::array<std::string_view, 7> kShells = {"sh",   "ash",  "ksh", "zsh",
                                                              "bash", "dash", "mksh"};
  return std::find(kShells.begin(), kShells.end(), n) != kShells.end();
}

// `bash` and `bash -s` answer true, `bash run.sh` false. A dynamic argument also answers false,
// since it might be a script name.
bool is_stdin_shell_invocation(std::span<const ShellWord> words) {
  const std::size_t pos = skip_command_wrappers(words);
  if (pos >= words.size() || !words[pos].is_literal()) return false;
  if (!is_posix_shell_name(unquoted_basename_lower(words[pos].text))) return false;
  for (std::size_t i = pos + 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.is_literal() || w.text.empty() || w.text[0] != '-') return false;
    std::string_view rest = w.text;
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    // Looking for the letter anywhere catches bundled options such as -lc as well as a plain -c.
    if (rest.find('c') != std::string_view::npos) return false;
  }
  return true;
}

// False means that the name is no directory builtin of this dialect and the env is untouched, so
// the caller can go on with other checks. The name must already be lower case.
bool apply_dir_change_builtin(ShellDialect dialect, std::string_view n,
                              std::span<const ShellWord> args, ShellEnv& env) {
  enum class Op { None, Cd, Push, Pop } op = Op::None;
  switch (dialect) {
    case ShellDialect::Bash:
      op = n == "cd" ? Op::Cd : n == "pushd" ? Op::Push : n == "popd" ? Op::Pop : Op::None;
      break;
    case ShellDialect::PowerShell:
      if (n == "cd" || n == "sl" || n == "chdir" || n == "set-location") op = Op::Cd;
      if (n == "pushd" || n == "push-location") op = Op::Push;
      if (n == "popd" || n == "pop-location") op = Op::Pop;
      break;
    case ShellDialect::Cmd:
      if (n == "cd" || n == "chdir") op = Op::Cd;
      if (n == "pushd") op = Op::Push;
      if (n == "popd") op = Op::Pop;
      break;
  }
  if (op == Op::None) return false;
  std::size_t i = 0;
  while (i < args.size() && is_option(args[i])) ++i;
  const ShellWord* target = i < args.size() ? &args[i] : nullptr;
  switch (op) {
    case Op::Cd:
      if (target == nullptr) {
        if (auto home = env.home_dir()) env.change_dir(ShellWord::literal(*home));
      } else if (target->is_literal() && target->text == "-") {
        // The previous directory is not tracked, so the new one is recorded as unknown.
        env.pwd = ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue);
      } else {
        env.change_dir(*target);
      }
      break;
    case Op::Push:
      // The current directory has to be saved before change_dir overwrites it.
      env.dir_stack.push_back(env.pwd);
      if (target != nullptr) env.change_dir(*target);
      break;
    case Op::Pop:
      env.pop_dir();
      break;
    case Op::None:
      break;
  }
  return true;
}

void apply_builtin_effects(std::span<const ShellWord> words, ShellEnv& env,
                           const shell_ast::WalkContext& ctx, shell_ast::ShellCommandBuilder& out) {
  // With a dynamic first word the builtin cannot be told, so no effect is applied.
  if (words.empty() || !words[0].is_literal()) return;
  const std::string name = unquoted_basename_lower(words[0].text);
  const auto args = words.subspan(1);
  // Collects the variables that receive input. `read -r -p Name: x y` passes over -r, drops -p
  // together with its prompt, and yields x and y.
  if (name == "read") {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& t = args[i].text;
      // The value of -a is the name of an array that gets filled, so it is kept and not skipped
      // like the values below.
      if (t == "-a") {
        if (i + 1 < args.size()) names.push_back(args[++i].text);
      } else if (t == "-p" || t == "-t" || t == "-u" || t == "-d" || t == "-n" || t == "-N" ||
                 t == "-i") {
        ++i;
      } else if (!t.empty() && t[0] == '-') {
        // an option without a value
      } else {
        names.push_back(t);
      }
    }
    // Without a name the shell stores the line in REPLY.
    if (names.empty()) names.emplace_back("REPLY");
    for (const auto& nm : names) {
      // The value comes from input and cannot be known; Keep leaves an exported variable exported.
      env.set(nm, ShellWord::dynamic("$" + nm, DynamicReason::UnknownValue), ExportMode::Keep);
    }
    return;
  }
  if (name == "unset" || name == "unsetenv") {
    for (const auto& w : args) {
      if (!w.is_literal()) continue;
      out.note_modified_variable(w.text);
      env.unset(w.text);
    }
    return;
  }
  if (name == "setenv") {
    if (!args.empty() && args[0].is_literal()) {
      out.note_modified_variable(args[0].text);
      // A name without a value is set to the empty string, and setenv variables are always passed
      // on to child processes.
      env.set(args[0].text, args.size() > 1 ? args[1] : ShellWord::literal(""), ExportMode::Yes);
    }
    return;
  }
  // No effect is applied at this point, but the return is needed: falling through would hand these
  // words to the inner-command scan.
  if (name == "local" || name == "export" || name == "declare" || name == "typeset" ||
      name == "readonly") {
    return;
  }
  if (apply_dir_change_builtin(ShellDialect::Bash, name, args, env)) return;
  shell_ast::words::analyze_inner_commands(words, env, ctx, out);
}

// `>`, `>>` and `&>` write a file. With `>&` it depends on what follows, either in the operator or
// as the target: `2>&1` and `>&-` do not count, `>& out.txt` does.
bool classify_output_redirect(std::string_view op, const ShellWord& target) {
  if (op.find('>') == std::string_view::npos) return false;
  const auto dup = op.find(">&");
  if (dup == std::string_view::npos) return true;
  const std::string_view rest = op.substr(dup + 2);
  if (rest.empty()) {
    // An unknown target may be a file name, so it counts as a write.
    if (!target.is_literal()) return true;
    const std::string& t = target.text;
    return !(t.empty() || t == "-" || text::all_ascii_digits(t));
  }
  return !(rest == "-" || text::all_ascii_digits(rest));
}

std::string resolve_against_cwd(std::string_view cwd, std::string_view target) {
  if (shell_ast::paths::is_absolute_written(target)) {
    return shell_ast::paths::normalize_path(target);
  }
  const bool cwd_drive = cwd.size() >= 2 && common::ascii::is_alpha(cwd[0]) && cwd[1] == ':';
  // A drive or any backslash on either side selects the backslash: C:\repo and src join to
  // C:\repo\src, /home/u and src to /home/u/src.
  const bool back = cwd_drive || cwd.find('\\') != std::string_view::npos ||
                    target.find('\\') != std::string_view::npos;
  std::string joined(cwd);
  joined.push_back(back ? '\\' : '/');
  joined.append(target);
  return shell_ast::paths::normalize_path(joined);
}

}  // namespace dorv::shell_ast::command_words
