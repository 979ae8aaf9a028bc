/*
 * Peels wrapper programs off a word list one layer at a time, so that what is left starts with the
 * program that runs. The peelers begin at index 1, step over options and return the remaining
 * words; those for env, exec and command give up with nullopt at an option they do not know.
 * strip_command_wrappers picks one of these three by the first word and repeats, and
 * effective_argv feeds it a parsed command. The sudo peeler stays outside that loop.
 */
#include "shell/block_bad_cmd/command_words.hpp"

#include "common/ascii.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::block_bad_cmd {

namespace rmo = block_bad_cmd_rm_override;

namespace {

// An index at or past the end gives an empty vector, so callers may pass i + 1 unchecked after a
// `--` that ends the list.
Argv from(const Argv& argv, std::size_t k) {
  return k >= argv.size() ? Argv{}
                          : Argv(argv.begin() + static_cast<std::ptrdiff_t>(k), argv.end());
}

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The words of the first simple command of a text, read as bash.
Argv first_command_words(std::string_view text) {
  auto parsed =
      rmo::parse_command_with_home(text, shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
  Argv out;
  if (parsed.commands.empty()) return out;
  for (const auto& w : parsed.commands.front().words) out.push_back(w.text);
  return out;
}

}  // namespace

bool is_env_assignment_word(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto ident = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           (!first && c >= '0' && c <= '9');
  };
  for (std::size_t i = 0; i < eq; ++i)
    if (!ident(w[i], i == 0)) return false;
  return true;
}

// For `env -u X A=1 rm f` the index goes 1, 3, 4 and the result is `rm f`. A bare `env` gives an
// empty vector, not the nullopt used for unreadable options.
std::optional<Argv> unwrap_env_argv(const Argv& argv) {
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "--") return from(argv, i + 1);
    if (is_env_assignment_word(w)) {
      ++i;
      continue;
    }
    // An empty word counts as the command; it has to be caught here because front() below needs a
    // character.
    if (w.empty()) return from(argv, i);
    if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
      if (i + 1 >= argv.size()) return std::nullopt;
      i += 2;
      continue;
    }
    // The string is split into words and the later arguments follow them: `env -S "rm -rf" d`
    // gives rm, -rf, d.
    if (w == "-S" || w == "--split-string") {
      if (i + 1 >= argv.size()) return std::nullopt;
      Argv out = first_command_words(argv[i + 1]);
      for (std::size_t k = i + 2; k < argv.size(); ++k) out.push_back(argv[k]);
      return out;
    }
    if (w.size() >= 15 && starts_with(w, "--split-string=")) {
      Argv out = first_command_words(std::string_view(w).substr(15));
      for (std::size_t k = i + 1; k < argv.size(); ++k) out.push_back(argv[k]);
      return out;
    }
    if (w == "-i" || w == "-0" || w == "-v" || w == "--null" || w == "--debug" ||
        w == "--ignore-environment" || starts_with(w, "--unset=") || starts_with(w, "--chdir=")) {
      ++i;
      continue;
    }
    if (w.front() == '-') return std::nullopt;
    return from(argv, i);
  }
  return Argv{};
}

std::optional<Argv> unwrap_exec_argv(const Argv& argv) {
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "--") return from(argv, i + 1);
    if (w == "-a") {
      if (i + 2 > argv.size()) return std::nullopt;
      i += 2;
      continue;
    }
    if (w.size() <= 1) {
      if (w.empty() || w.front() != '-') return from(argv, i);
      ++i;  // "-" alone
      continue;
    }
    if (starts_with(w, "-a")) {
      ++i;
      continue;
    }
    if (w.front() != '-') return from(argv, i);
    // Accepts clusters of the two flags without values, such as `-cl`. With another letter the
    // start of the command would be uncertain.
    if (w.find_first_not_of("lc", 1) == std::string::npos) {
      ++i;
      continue;
    }
    return std::nullopt;
  }
  return Argv{};
}

// Options outside the table are taken to stand alone, so `sudo -n rm f` gives `rm f`, and
// `--user=root` passes as one word because the table matches whole words.
std::optional<Argv> unwrap_sudo_argv(const Argv& argv) {
  static constexpr std::string_view kValued[] = {
      "-u",      "-g",       "-h",       "-p",          "-C",           "-T",
      "-R",      "-D",       "--user",   "--host",      "--role",       "--type",
      "--group", "--prompt", "--chroot", "--directory", "--close-from", "--command-timeout"};
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "--") return from(argv, i + 1);
    if (is_env_assignment_word(w)) {
      ++i;
      continue;
    }
    if (w.empty() || w.front() != '-' || w == "-") return from(argv, i);
    bool valued = false;
    for (auto v : kValued) valued = valued || w == v;
    if (valued) {
      if (i + 1 >= argv.size()) return std::nullopt;
      i += 2;
      continue;
    }
    ++i;
  }
  return Argv{};
}

std::optional<Argv> strip_command_builtin(const Argv& argv) {
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& w = argv[i];
    if (w == "-p") {
      ++i;
      continue;
    }
    if (w == "--") {
      ++i;
      break;
    }
    if (!w.empty() && w.front() == '-') return std::nullopt;
    break;
  }
  if (i >= argv.size()) return std::nullopt;
  return from(argv, i);
}

std::optional<Argv> strip_command_wrappers(Argv argv) {
  // The count is tested before the first word is read: after seven removals the next pass can
  // still return a plain command, while an eighth removal ends in nullopt. The empty vector from a
  // bare `env` ends here too.
  for (int removed = 0;; ++removed) {
    if (removed == 8 || argv.empty()) return std::nullopt;
    const std::string p = shell_ast::command_words::unquoted_basename_lower(argv.front());
    std::optional<Argv> next;
    if (p == "command")
      next = strip_command_builtin(argv);
    else if (p == "exec")
      next = unwrap_exec_argv(argv);
    else if (p == "env")
      next = unwrap_env_argv(argv);
    else
      return argv;
    if (!next) return std::nullopt;
    argv = std::move(*next);
  }
}

std::vector<std::string> normalise_scan_commands(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    std::string s;
    bool pending_space = false;
    for (char c : piece) {
      if (common::ascii::is_space(c)) {
        // The space is held back until another character follows, so blanks at either end vanish
        // and a run between words becomes one space.
        pending_space = !s.empty();
        continue;
      }
      if (pending_space) s += ' ';
      pending_space = false;
      s += c;
    }
    // The markers are written as adjacent literals because E and the digit are hex digits that the
    // `\x01` escape would otherwise swallow.
    for (auto [marker, text] : {std::pair<std::string_view, std::string_view>{"\x01"
                                                                              "E1",
                                                                              "2>&1"},
                                {"\x01"
                                 "E2",
                                 ">&2"},
                                {"\x01"
                                 "E3",
                                 "1>&2"}}) {
      std::size_t at = 0;
      while ((at = s.find(marker, at)) != std::string::npos) {
        s.replace(at, marker.size(), text);
        at += text.size();
      }
    }
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> effective_argv(const shell_ast::ShellCommand& cmd) {
  Argv words;
  words.reserve(cmd.words.size());
  for (const auto& w : cmd.words) words.push_back(w.text);
  auto stripped = strip_command_wrappers(std::move(words));
  // Callers cannot tell a wrapper that could not be read from a command without words; both come
  // back empty.
  return stripped ? std::move(*stripped) : Argv();
}

}  // namespace dorv::block_bad_cmd
