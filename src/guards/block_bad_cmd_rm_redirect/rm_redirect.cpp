#include "guards/block_bad_cmd_rm_redirect/rm_redirect.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "guards/block_bad_cmd_rm_override/settings_write.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::block_bad_cmd_rm_redirect {

using block_bad_cmd::effective_argv;
using shell_ast::ShellCommand;
using shell_ast::command_words::unquoted_basename_lower;

namespace {

bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_removal_program(std::string_view key) {
  return key == "rm" || key == "rmdir" || key == "unlink";
}

// The argument safe-rm needs to stand in for the program (`rmdir` removes folders only).
std::string_view extra_argument(std::string_view key) {
  return key == "rmdir" ? std::string_view("-d") : std::string_view();
}

std::vector<std::string> word_texts(const ShellCommand& cmd) {
  std::vector<std::string> out;
  out.reserve(cmd.words.size());
  for (const auto& w : cmd.words) out.push_back(w.text);
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

// Non-overlapping occurrences of `needle` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::string refusal_text(std::string_view suggestion) {
  return "this deletion form cannot be rewritten safely; use `safe-rm` instead (suggestion: " +
         std::string(suggestion) + ")";
}

shell_ast::ParsedShellCommand parse_bash(std::string_view text) {
  return block_bad_cmd_rm_override::parse_command_with_home(text, shell_ast::ShellDialect::Bash,
                                                            std::nullopt, std::nullopt);
}

}  // namespace

std::optional<std::string> uv_run_script_arg(const std::vector<std::string>& w) {
  if (w.size() < 3 || unquoted_basename_lower(w[0]) != "uv" || w[1] != "run") return std::nullopt;
  for (std::size_t i = 2; i < w.size(); ++i) {
    const std::string& x = w[i];
    if (x == "--script") return i + 1 < w.size() ? std::optional(w[i + 1]) : std::nullopt;
    if (x.size() >= 9 && x.rfind("--script=", 0) == 0) return x.substr(9);
    if (x == "--") return i + 1 < w.size() ? std::optional(w[i + 1]) : std::nullopt;
    if (x.empty() || x[0] != '-') return x;
    if (x.find('=') != std::string::npos) continue;
    if (shell_ast::words::uv_run_value_option(x)) ++i;
  }
  return std::nullopt;
}

std::vector<std::string> strip_removal_wrappers(std::vector<std::string> words) {
  struct Wrapper {
    std::string_view name;
    std::vector<std::string_view> valued;
  };
  static const std::array<Wrapper, 8> kWrappers = {{
      {"sudo", {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user", "--group"}},
      {"doas", {"-u", "-C"}},
      {"time", {"-f", "-o", "--format", "--output"}},
      {"nice", {"-n", "--adjustment"}},
      {"nohup", {}},
      {"tap", {}},
      {"stdbuf", {"-i", "-o", "-e"}},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}},
  }};
  std::size_t i = 0;
  while (i < words.size()) {
    std::string key = unquoted_basename_lower(words[i]);
    auto it = std::find_if(kWrappers.begin(), kWrappers.end(),
                           [&](const Wrapper& w) { return w.name == key; });
    if (it == kWrappers.end()) break;
    ++i;
    while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
      bool valued = contains(it->valued, words[i]);
      ++i;
      if (valued && i < words.size()) ++i;
    }
    if (it->name == "timeout" && i < words.size()) ++i;
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

std::optional<RemovalRewrite> rewrite_removal(const ShellCommand& cmd) {
  std::vector<std::string> words = strip_removal_wrappers(effective_argv(cmd));
  if (words.empty()) return std::nullopt;
  const std::size_t n = words.size();
  std::vector<std::string> src;
  if (cmd.word_sources.size() >= n) {
    src.assign(cmd.word_sources.end() - static_cast<std::ptrdiff_t>(n), cmd.word_sources.end());
  } else {
    src = words;
  }
  const std::string key = unquoted_basename_lower(words[0]);
  std::vector<std::string> out;
  if (is_removal_program(key)) {
    out.push_back("safe-rm");
    if (auto extra = extra_argument(key); !extra.empty()) out.emplace_back(extra);
    out.insert(out.end(), src.begin() + 1, src.end());
  } else if (key == "find") {
    bool rewrote = false;
    bool has_type = false, type_dirs = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i] == "-type") {
        has_type = true;
        if (i + 1 < n && words[i + 1].find('d') != std::string::npos) type_dirs = true;
      }
    }
    std::size_t i = 0;
    while (i < n) {
      const std::string& w = words[i];
      if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
        std::size_t end = i + 1;
        while (end < n && words[end] != ";" && words[end] != "+" && words[end] != "\\;") ++end;
        std::string prog = i + 1 < n ? unquoted_basename_lower(words[i + 1]) : std::string();
        if (i + 1 < n && is_removal_program(prog)) {
          out.push_back(src[i]);
          out.push_back("safe-rm");
          if (auto extra = extra_argument(prog); !extra.empty()) out.emplace_back(extra);
          std::size_t stop = std::min(end + 1, n);
          out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(i + 2),
                     src.begin() + static_cast<std::ptrdiff_t>(stop));
          rewrote = true;
          i = stop;
          continue;
        }
        out.push_back(src[i]);
        ++i;
        continue;
      }
      if (w == "-delete") {
        if (type_dirs) {
          for (const char* t : {"-prune", "-exec", "safe-rm", "-d", "{}", "+"}) out.emplace_back(t);
        } else {
          if (!has_type) {
            out.emplace_back("-type");
            out.emplace_back("f");
          }
          for (const char* t : {"-exec", "safe-rm", "{}", "+"}) out.emplace_back(t);
        }
        rewrote = true;
        ++i;
        continue;
      }
      out.push_back(src[i]);
      ++i;
    }
    if (!rewrote) return std::nullopt;
  } else if (key == "xargs" && n >= 2) {
    static const std::vector<std::string_view> kValued = {
        "-I", "-L",        "-n",         "-P",         "-s",          "-d",          "-E",
        "-a", "--replace", "--max-args", "--arg-file", "--max-procs", "--delimiter", "--max-lines"};
    std::size_t i = 1;
    while (i < n && !words[i].empty() && words[i][0] == '-') {
      bool valued = contains(kValued, words[i]);
      ++i;
      if (valued) ++i;
    }
    if (i >= n) return std::nullopt;
    std::string prog = unquoted_basename_lower(words[i]);
    if (!is_removal_program(prog)) return std::nullopt;
    out.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back("safe-rm");
    if (auto extra = extra_argument(prog); !extra.empty()) out.emplace_back(extra);
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(i + 1), src.end());
  } else {
    return std::nullopt;
  }
  return RemovalRewrite{cmd.text, join(out)};
}

std::optional<RemovalRewrite> rewrite_first_removal(const std::vector<ShellCommand>& commands) {
  for (const auto& cmd : commands)
    if (auto r = rewrite_removal(cmd)) return r;
  return std::nullopt;
}

std::optional<RemovalRedirect> redirect_removal(std::string_view command,
                                                const shell_ast::ParsedShellCommand* given) {
  const auto own = given ? shell_ast::ParsedShellCommand{} : parse_bash(command);
  const auto& parsed = given ? *given : own;
  std::vector<RemovalRewrite> rewrites;
  for (const auto& cmd : parsed.commands)
    if (auto r = rewrite_removal(cmd)) rewrites.push_back(std::move(*r));
  // A deletion behind `env` or `exec` options that cannot be read would run for real;
  // it cannot be rewritten, so the line is refused like any other unrewritable form.
  for (const auto& cmd : parsed.commands) {
    if (cmd.words.empty() || !effective_argv(cmd).empty()) continue;
    auto texts = word_texts(cmd);
    const std::string lead = unquoted_basename_lower(texts[0]);
    if (lead != "env" && lead != "exec") continue;
    for (std::size_t i = 1; i < texts.size(); ++i) {
      std::string key = unquoted_basename_lower(texts[i]);
      if (!is_removal_program(key)) continue;
      std::vector<std::string> out{"safe-rm"};
      if (auto extra = extra_argument(key); !extra.empty()) out.emplace_back(extra);
      out.insert(out.end(), texts.begin() + static_cast<std::ptrdiff_t>(i + 1), texts.end());
      return RemovalRefusal{refusal_text(join(out))};
    }
  }
  if (rewrites.empty()) return std::nullopt;
  const std::string& first = rewrites.front().rewritten;

  for (std::string_view risky : {"sudo ", "doas ", "eval ", " -delete"})
    if (command.find(risky) != std::string_view::npos) return RemovalRefusal{refusal_text(first)};
  if (command.find('`') != std::string_view::npos || command.find("$(") != std::string_view::npos)
    return RemovalRefusal{refusal_text(first)};
  for (const auto& cmd : parsed.commands)
    if (cmd.context.scope == shell_ast::ExecScope::NestedScript)
      return RemovalRefusal{refusal_text(first)};
  for (const auto& cmd : parsed.commands) {
    auto argv = effective_argv(cmd);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (unquoted_basename_lower(argv[i]) == "rmdir" &&
          (argv[i + 1] == "-p" || argv[i + 1] == "--parents"))
        return RemovalRefusal{refusal_text(first)};
  }

  // Every deletion of the line is rewritten, not only the first: a later `rm` left in place would
  // delete for real. Each rewritten command must stand exactly once in the line, and a command
  // found inside another rewritten one (the `rm` of `find -exec rm`) is covered by the outer one.
  struct Span {
    std::size_t start, end;
    const RemovalRewrite* rw;
  };
  std::vector<Span> spans;
  for (const auto& rw : rewrites) {
    if (count_occurrences(command, rw.source_text) != 1)
      return RemovalRefusal{refusal_text(rw.rewritten)};
    std::size_t at = command.find(rw.source_text);
    spans.push_back({at, at + rw.source_text.size(), &rw});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Span> kept;
  for (const auto& s : spans) {
    if (!kept.empty() && s.start < kept.back().end) {
      if (s.end <= kept.back().end) continue;
      return RemovalRefusal{refusal_text(s.rw->rewritten)};
    }
    kept.push_back(s);
  }
  std::string out;
  std::size_t pos = 0;
  for (const auto& s : kept) {
    out.append(command.substr(pos, s.start - pos));
    out.append(s.rw->rewritten);
    pos = s.end;
  }
  out.append(command.substr(pos));
  return RemovalRewriteText{std::move(out)};
}

bool is_protected_env_name(std::string_view name) {
  // HOME and the state folder name where safe-rm reads its extra roots and grants: pointed at
  // a folder of the agent's, they would let it grant itself any root.
  static const std::array<std::string_view, 10> kNames = {"PATH",
                                                          "TEMP",
                                                          "TMP",
                                                          "TMPDIR",
                                                          "DORV_RM_ROLE",
                                                          "DORV_RM_ROOTS",
                                                          "DORV_SESSION_ID",
                                                          "DORV_UNSAFE_MODE",
                                                          "HOME",
                                                          "DORV_DAEMON_STATE_DIR"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool removal_changes_protected_env(std::string_view command,
                                   const shell_ast::ParsedShellCommand* given) {
  const auto own = given ? shell_ast::ParsedShellCommand{} : parse_bash(command);
  const auto& parsed = given ? *given : own;
  bool deletion = rewrite_first_removal(parsed.commands).has_value();
  if (!deletion) {
    for (const auto& cmd : parsed.commands) {
      for (const auto& w : strip_removal_wrappers(effective_argv(cmd))) {
        if (block_bad_cmd_rm_override::names_safe_rm(w) ||
            block_bad_cmd_rm_override::names_safe_rm(unquoted_basename_lower(w))) {
          deletion = true;
          break;
        }
      }
      if (deletion) break;
    }
  }
  if (!deletion) return false;
  for (const auto& name : parsed.modified_variables)
    if (is_protected_env_name(name)) return true;
  for (const auto& cmd : parsed.commands) {
    for (const auto& a : cmd.assignments)
      if (is_protected_env_name(a.name)) return true;
    for (std::size_t i = 0; i < cmd.words.size(); ++i) {
      std::string_view t = cmd.words[i].text;
      std::string_view before = t.substr(0, std::min(t.find('='), t.size()));
      if (t.find('=') != std::string_view::npos) {
        while (!before.empty() && before.back() == '+') before.remove_suffix(1);
        if (is_protected_env_name(before)) return true;
      }
      if ((t == "-u" || t == "--unset") && i + 1 < cmd.words.size() &&
          is_protected_env_name(cmd.words[i + 1].text))
        return true;
      if (t.rfind("--unset=", 0) == 0 && is_protected_env_name(t.substr(8))) return true;
      if (t.size() > 2 && t.rfind("-u", 0) == 0 && is_protected_env_name(t.substr(2))) return true;
    }
  }
  return false;
}

std::optional<std::string> check_removal_env(std::string_view command,
                                             const shell_ast::ParsedShellCommand* parsed) {
  if (!removal_changes_protected_env(command, parsed)) return std::nullopt;
  return std::string(
      "deletion commands may not change PATH, DORV_RM_ROOTS, DORV_RM_ROLE, DORV_UNSAFE_MODE, "
      "DORV_SESSION_ID, HOME, DORV_DAEMON_STATE_DIR, TMPDIR, TEMP or TMP");
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

bool variant_mentions_removal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !token_char(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && token_char(s[j])) ++j;
    if (j > i) {
      std::string_view tok = s.substr(i, j - i);
      if (tok.size() >= 4 && tok.substr(tok.size() - 4) == ".exe") tok.remove_suffix(4);
      if (is_removal_program(unquoted_basename_lower(tok))) return true;
    }
    i = j;
  }
  return false;
}

}  // namespace

bool text_mentions_removal_program(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  // \uXXXX escapes of ASCII characters collapse to the character itself.
  std::string s;
  s.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '\\' && i + 5 < lower.size() && lower[i + 1] == 'u') {
      std::string_view h = std::string_view(lower).substr(i + 2, 4);
      int v = -1;
      if (h.size() == 4) {
        if (h[0] == '+') {
          int a = hex_value(h[1]), b = hex_value(h[2]), c = hex_value(h[3]);
          if (a >= 0 && b >= 0 && c >= 0) v = a * 256 + b * 16 + c;
        } else {
          int a = hex_value(h[0]), b = hex_value(h[1]), c = hex_value(h[2]), d = hex_value(h[3]);
          if (a >= 0 && b >= 0 && c >= 0 && d >= 0) v = ((a * 16 + b) * 16 + c) * 16 + d;
        }
      }
      if (v >= 0 && v < 128) {
        s.push_back(static_cast<char>(v));
        i += 5;
        continue;
      }
    }
    s.push_back(lower[i]);
  }
  std::string v1 = s;
  for (char& c : v1)
    if (c == '\\') c = ' ';
  std::string v2;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 't')) {
      v2.push_back(' ');
      ++i;
      continue;
    }
    v2.push_back(s[i]);
  }
  std::string v3;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() &&
        ((s[i] == '\'' && s[i + 1] == '\'') || (s[i] == '"' && s[i + 1] == '"'))) {
      ++i;
      continue;
    }
    if (s[i] == '\\') continue;
    v3.push_back(s[i]);
  }
  return variant_mentions_removal(v1) || variant_mentions_removal(v2) ||
         variant_mentions_removal(v3);
}

}  // namespace dorv::block_bad_cmd_rm_redirect
