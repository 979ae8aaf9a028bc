#include "shell/block_bad_cmd_rm_override.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::block_bad_cmd_rm_override {

namespace text = shell_ast::text;
using shell_ast::DynamicReason;
using shell_ast::ExportMode;

std::string unquoted_basename_lower(std::string_view word) {
  auto stem =
      path_norm::program_stem(text::strip_quote_chars(common::utf8::trim_white_space(word)));
  return stem ? common::ascii::lower(*stem) : std::string();
}

namespace {

struct Wrapper {
  std::string_view name;
  std::vector<std::string_view> value_options;
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> table = {
      {"env", {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"}},
      {"exec", {"-a"}},
      {"sudo", {"-u", "-g", "-h", "-p", "-U", "-C", "-D", "-r", "-t", "-T", "--user", "--group"}},
      {"doas", {"-u", "-g", "-h", "-p", "-U", "-C", "-D", "-r", "-t", "-T", "--user", "--group"}},
      {"nice", {"-n", "--adjustment"}},
      {"xargs",
       {"-n", "-L", "-P", "-I", "-i", "-d", "-E", "-e", "-s", "-a", "--max-lines", "--max-procs",
        "--delimiter", "--max-args", "--arg-file"}},
      {"ionice", {"-c", "-n", "-p", "-P", "-u"}},
      {"stdbuf", {"-i", "-o", "-e"}},
      {"time", {}},
      {"nohup", {}},
      {"setsid", {}},
      {"command", {}},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}},
  };
  return table;
}

bool is_option(const ShellWord& w) {
  return w.is_literal() && w.text.size() >= 2 && w.text[0] == '-';
}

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

std::size_t skip_command_wrappers(std::span<const ShellWord> words) {
  std::size_t pos = 0;
  for (int removed = 0; removed < 8; ++removed) {
    if (pos >= words.size() || !words[pos].is_literal()) return pos;
    const std::string name = unquoted_basename_lower(words[pos].text);
    const auto& table = wrappers();
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Wrapper& w) { return w.name == name; });
    if (it == table.end()) return pos;
    std::size_t i = pos + 1;
    bool found_command = false;
    while (i < words.size()) {
      const ShellWord& w = words[i];
      if (!w.is_literal()) {
        found_command = true;
        break;
      }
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
      if (name == "command" && (w.text == "-v" || w.text == "-V")) return pos;
      const bool takes_value = std::find(it->value_options.begin(), it->value_options.end(),
                                         std::string_view(w.text)) != it->value_options.end();
      i += takes_value ? 2 : 1;
    }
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

bool is_stdin_shell_invocation(std::span<const ShellWord> words) {
  const std::size_t pos = skip_command_wrappers(words);
  if (pos >= words.size() || !words[pos].is_literal()) return false;
  if (!is_posix_shell_name(unquoted_basename_lower(words[pos].text))) return false;
  for (std::size_t i = pos + 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.is_literal() || w.text.empty() || w.text[0] != '-') return false;
    std::string_view rest = w.text;
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    if (rest.find('c') != std::string_view::npos) return false;
  }
  return true;
}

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
        env.pwd = ShellWord::dynamic("$OLDPWD", DynamicReason::UnknownValue);
      } else {
        env.change_dir(*target);
      }
      break;
    case Op::Push:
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
  if (words.empty() || !words[0].is_literal()) return;
  const std::string name = unquoted_basename_lower(words[0].text);
  const auto args = words.subspan(1);
  if (name == "read") {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& t = args[i].text;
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
    if (names.empty()) names.emplace_back("REPLY");
    for (const auto& nm : names) {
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
      env.set(args[0].text, args.size() > 1 ? word_to_value(args[1]) : ShellWord::literal(""),
              ExportMode::Yes);
    }
    return;
  }
  if (name == "local" || name == "export" || name == "declare" || name == "typeset" ||
      name == "readonly") {
    return;
  }
  if (apply_dir_change_builtin(ShellDialect::Bash, name, args, env)) return;
  shell_ast::words::analyze_inner_commands(words, env, ctx, out);
}

bool classify_output_redirect(std::string_view op, const ShellWord& target) {
  if (op.find('>') == std::string_view::npos) return false;
  const auto dup = op.find(">&");
  if (dup == std::string_view::npos) return true;
  const std::string_view rest = op.substr(dup + 2);
  if (rest.empty()) {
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
  const bool back = cwd_drive || cwd.find('\\') != std::string_view::npos ||
                    target.find('\\') != std::string_view::npos;
  std::string joined(cwd);
  joined.push_back(back ? '\\' : '/');
  joined.append(target);
  return shell_ast::paths::normalize_path(joined);
}

shell_ast::ParsedShellCommand parse_command_with_home(std::string_view text, ShellDialect dialect,
                                                      const std::optional<std::string>& cwd,
                                                      const std::optional<std::string>& home) {
  shell_ast::ShellEnvSeed seed = shell_ast::ShellEnvSeed::from_process(cwd.value_or(""));
  if (home) {
    seed.vars["HOME"] = *home;
    seed.vars["USERPROFILE"] = *home;
  }
  return shell_ast::words::analyze_command(text, dialect, seed);
}

std::string construct_name(const shell_ast::ShellConstruct& c) {
  using shell_ast::ConstructKind;
  switch (c.kind) {
    case ConstructKind::CommandSubstitution:
      return "command substitution";
    case ConstructKind::BacktickSubstitution:
      return "backtick command substitution";
    case ConstructKind::ProcessSubstitution:
      return "process substitution";
    case ConstructKind::Subshell:
      return "a subshell";
    case ConstructKind::BraceGroup:
      return "a brace group";
    case ConstructKind::Keyword:
      return c.keyword;
    case ConstructKind::FunctionDefinition:
      return "a function definition";
  }
  return c.keyword;
}

std::vector<std::string> first_command_words(std::string_view text) {
  auto parsed = parse_command_with_home(text, ShellDialect::Bash, std::nullopt, std::nullopt);
  std::vector<std::string> out;
  if (parsed.commands.empty()) return out;
  for (const auto& w : parsed.commands.front().words) out.push_back(w.text);
  return out;
}

GateDecomposition decompose_for_gate(std::string_view text) {
  using shell_ast::ConstructKind;
  using shell_ast::QuoteError;
  auto p = parse_command_with_home(text, ShellDialect::Bash, std::nullopt, std::nullopt);
  if (p.parse_error) {
    switch (p.quote_error) {
      case QuoteError::UnclosedSingleQuote:
        return GateUses{"an unterminated single quote"};
      case QuoteError::UnclosedDoubleQuote:
        return GateUses{"an unterminated double quote"};
      default:
        return GateUses{"text the shell cannot parse"};
    }
  }
  for (const auto& c : p.constructs) {
    if (c.kind != ConstructKind::Keyword) return GateUses{construct_name(c)};
  }
  for (const auto& c : p.constructs) {
    if (c.kind == ConstructKind::Keyword) return GateCompound{c.keyword};
  }
  GateStatements st;
  for (auto& c : p.commands) {
    if (c.substitution_depth == 0) st.commands.push_back(std::move(c));
  }
  if (st.commands.empty() && !p.modified_variables.empty()) st.commands.emplace_back();
  return st;
}

std::string strip_matching_quotes(std::string_view t) {
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::string strip_quote_chars(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

bool has_non_address_char(std::string_view t) {
  return std::any_of(t.begin(), t.end(),
                     [](char c) { return !(common::ascii::is_digit(c) || c == '$' || c == ','); });
}

std::optional<std::filesystem::path> find_on_path(std::string_view path_list,
                                                  std::string_view name) {
  namespace fs = std::filesystem;
  std::size_t pos = 0;
  while (pos <= path_list.size()) {
    std::size_t end = path_list.find(':', pos);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view dir = path_list.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty()) continue;
    for (const std::string& candidate : {std::string(name), std::string(name) + ".exe"}) {
      const fs::path p = fs::path(dir) / candidate;
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) return p;
    }
  }
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_rm_override
