#include "guards/block_bad_cmd_rm_redirect/rm_redirect.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include "guards/block_bad_cmd_rm_override/settings_write.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/bash.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/program_words.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::block_bad_cmd_rm_redirect {

using block_bad_cmd::effective_argv;
using shell_ast::ShellCommand;
using shell_ast::ShellWord;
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

namespace {

struct Wrapper {
  std::string_view name;
  std::vector<std::string_view> valued;
  std::size_t after_options;  // words after the options that are not the command (a duration)
};

const std::array<Wrapper, 18>& removal_wrappers() {
  static const std::array<Wrapper, 18> kWrappers = {{
      {"sudo",
       {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T", "--user", "--group"},
       0},
      {"doas", {"-u", "-C"}, 0},
      {"time", {"-f", "-o", "--format", "--output"}, 0},
      {"nice", {"-n", "--adjustment"}, 0},
      {"nohup", {}, 0},
      {"tap", {}, 0},
      {"stdbuf", {"-i", "-o", "-e"}, 0},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}, 1},
      {"setsid", {}, 0},
      // flock runs the command after its lock file; its `-c` text is read as a nested script.
      {"flock", {"-w", "--wait", "--timeout", "-E", "--conflict-exit-code"}, 1},
      {"ionice",
       {"-c", "--class", "-n", "--classdata", "-p", "--pid", "-P", "--pgid", "-u", "--uid"},
       0},
      {"unshare",
       {"-S", "--setuid", "-G", "--setgid", "-R", "--root", "-w", "--wd", "--propagation",
        "--setgroups", "--map-user", "--map-group", "--map-users", "--map-groups", "--monotonic",
        "--boottime"},
       0},
      {"chroot", {"--userspec", "--groups"}, 1},
      {"busybox", {}, 0},
      {"builtin", {}, 0},
      {"parallel",
       {"-j",          "--jobs",   "-P",          "-S",
        "--sshlogin",  "-a",       "--arg-file",  "-d",
        "--delimiter", "-E",       "-I",          "-n",
        "--max-args",  "-N",       "-L",          "--max-lines",
        "--timeout",   "--joblog", "--results",   "--tmpdir",
        "--workdir",   "--colsep", "-C",          "--retries",
        "--delay",     "--halt",   "--tagstring", "--sshloginfile",
        "--slf",       "--env",    "--load",      "--memfree",
        "--nice",      "--block",  "--termseq",   "--header"},
       0},
      {"strace",
       {"-o",
        "--output",
        "-e",
        "-p",
        "--attach",
        "-s",
        "--string-limit",
        "-u",
        "--user",
        "-E",
        "--env",
        "-a",
        "--columns",
        "-b",
        "--detach-on",
        "-I",
        "--interruptible",
        "-O",
        "-S",
        "--summary-sort-by",
        "-P",
        "--trace-path",
        "-X",
        "--const-print-style",
        "-U",
        "--summary-columns"},
       0},
      {"ltrace", {"-o", "--output", "-e", "-p", "-s", "-u", "-a", "-A", "-D", "-F", "-l", "-n"}, 0},
  }};
  return kWrappers;
}

}  // namespace

std::vector<std::string> strip_removal_wrappers(std::vector<std::string> words) {
  const auto& kWrappers = removal_wrappers();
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
    for (std::size_t k = 0; k < it->after_options && i < words.size(); ++k) ++i;
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
  return words;
}

namespace {

// One word of the command as the deletion checks see it: its text and the command word it stands
// for, none when it was made from another word's text (env -S, brace expansion).
struct Word {
  std::string text;
  std::optional<std::size_t> at;
};
using Words = std::vector<Word>;

bool names_known_program(std::string_view key) {
  return is_removal_program(key) || key == "find" || key == "xargs" || key == "env" ||
         key == "exec" || key == "command" || key == "busybox" || key == "builtin";
}

// The program a command word names. Bash drops every backslash of an unquoted word (`r\m` runs
// rm), while the word keeps those before letters for Windows paths: both readings are tried.
std::string program_key(std::string_view text) {
  std::string key = unquoted_basename_lower(text);
  if (text.find('\\') == std::string_view::npos || names_known_program(key)) return key;
  std::string plain;
  for (char c : text)
    if (c != '\\') plain.push_back(c);
  std::string bare = unquoted_basename_lower(plain);
  return names_known_program(bare) ? bare : key;
}

std::vector<std::string> texts_of(const Words& w) {
  std::vector<std::string> out;
  out.reserve(w.size());
  for (const auto& x : w) out.push_back(x.text);
  return out;
}

// Keeps the words of `w` that survive as `kept` (a wrapper step's result): a suffix keeps its
// origins, words the step made itself have none.
Words carry_origins(const Words& w, std::vector<std::string> kept) {
  Words out(kept.size());
  std::size_t a = w.size(), b = kept.size();
  while (a > 0 && b > 0 && w[a - 1].text == kept[b - 1]) {
    --a;
    --b;
    out[b] = w[a];
  }
  for (std::size_t k = 0; k < b; ++k) out[k] = Word{std::move(kept[k]), std::nullopt};
  return out;
}

struct Peeled {
  Words words;              // from the program word on
  bool unreadable = false;  // a wrapper carried options that cannot be read
};

// A program key either wrapper step removes: `command`, `exec` and `env`, or a removal wrapper.
bool is_wrapper_key(std::string_view key) {
  if (key == "command" || key == "exec" || key == "env") return true;
  const auto& wrappers = removal_wrappers();
  return std::any_of(wrappers.begin(), wrappers.end(),
                     [&](const Wrapper& w) { return w.name == key; });
}

// Every leading wrapper removed, in any order (`nohup env rm`, `builtin command rm`).
Peeled peel_wrappers(Words w) {
  // A first word that no step removes leaves the words as they are: neither step copies them.
  if (w.empty() || !is_wrapper_key(unquoted_basename_lower(w.front().text))) return {std::move(w)};
  for (int pass = 0; pass < 64 && !w.empty(); ++pass) {
    const std::size_t before = w.size();
    const std::string lead = w.front().text;
    auto stripped = block_bad_cmd::strip_command_wrappers(texts_of(w));
    if (!stripped) return {std::move(w), true};
    w = carry_origins(w, std::move(*stripped));
    w = carry_origins(w, strip_removal_wrappers(texts_of(w)));
    if (w.size() == before && (w.empty() || w.front().text == lead)) break;
  }
  return {std::move(w)};
}

// Where each command word stands in the command's text, none when it cannot be told (a word that
// field splitting made from one expansion shares it with its neighbours).
std::vector<std::optional<std::pair<std::size_t, std::size_t>>> word_spans(
    const ShellCommand& cmd) {
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans(cmd.words.size());
  auto boundary_before = [&](std::size_t p) {
    return p == 0 || std::string_view(" \t\n;|&(!").find(cmd.text[p - 1]) != std::string_view::npos;
  };
  auto boundary_after = [&](std::size_t p) {
    return p >= cmd.text.size() ||
           std::string_view(" \t\n;|&)<>").find(cmd.text[p]) != std::string_view::npos;
  };
  std::size_t pos = 0;
  for (std::size_t i = 0; i < cmd.words.size() && i < cmd.word_sources.size(); ++i) {
    const std::string& src = cmd.word_sources[i];
    if (i > 0 && src == cmd.word_sources[i - 1] && !spans[i - 1]) continue;
    if (i > 0 && src == cmd.word_sources[i - 1] && spans[i - 1] &&
        src.find_first_of("$`") != std::string::npos) {
      spans[i - 1].reset();  // one expansion split into several words
      continue;
    }
    std::size_t at = cmd.text.find(src, pos);
    while (at != std::string::npos && (!boundary_before(at) || !boundary_after(at + src.size())))
      at = cmd.text.find(src, at + 1);
    if (at == std::string::npos || src.empty()) return spans;
    spans[i] = std::make_pair(at, at + src.size());
    pos = at + src.size();
  }
  return spans;
}

// The command word's source is the word itself, with nothing that expands to other words.
bool self_contained(const ShellCommand& cmd, std::size_t at) {
  if (at >= cmd.word_sources.size() || !cmd.words[at].is_literal()) return false;
  const std::string& src = cmd.word_sources[at];
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '`') return false;
    if (src[i] == '$' && !(i + 1 < src.size() && src[i + 1] == '\'')) return false;
  }
  return true;
}

bool glob_could_name_removal(std::string_view pattern) {
  std::string stem(pattern);
  if (auto slash = stem.find_last_of('/'); slash != std::string::npos)
    stem = stem.substr(slash + 1);
  for (const char* name : {"rm", "rmdir", "unlink", "rm.exe"})
    if (fnmatch(stem.c_str(), name, 0) == 0) return true;
  return false;
}

struct Edit {
  std::size_t start, end;
  std::string text;
};

// The rewrite of the words from the program on; edits name command words by index.
struct Plan {
  std::vector<std::string> suggestion;  // the safe-rm form, wrapper words left out
  std::vector<std::pair<std::size_t, std::string>> replace;  // command word index, new text
  std::optional<std::size_t> replace_from;  // first replaced word starts at this word instead
  bool exact = true;                        // every replaced word stands in the text as written
};

std::optional<Plan> plan_removal(const ShellCommand& cmd, const Words& words) {
  if (words.empty()) return std::nullopt;
  const std::size_t n = words.size();
  const std::string key = program_key(words[0].text);
  // Only these programs delete: every other command is answered before its words are copied.
  if (key == "find") {
    if (std::none_of(words.begin(), words.end(), [](const Word& w) {
          return w.text == "-exec" || w.text == "-execdir" || w.text == "-ok" ||
                 w.text == "-okdir" || w.text == "-delete";
        }))
      return std::nullopt;
  } else if (!is_removal_program(key) && !(key == "xargs" && n >= 2)) {
    return std::nullopt;
  }
  std::vector<std::string> src;
  for (const auto& w : words) {
    // A word known only through a variable is shown by its value, not by the variable's name.
    if (!w.at || *w.at >= cmd.word_sources.size())
      src.push_back(w.text);
    else if (cmd.words[*w.at].is_literal() && !self_contained(cmd, *w.at))
      src.push_back(shell_ast::bash::quote_word(w.text));
    else
      src.push_back(cmd.word_sources[*w.at]);
  }
  Plan plan;
  auto replace_word = [&](std::size_t i, std::string text) {
    if (!words[i].at || !self_contained(cmd, *words[i].at)) {
      plan.exact = false;
      return;
    }
    plan.replace.emplace_back(*words[i].at, std::move(text));
  };
  auto safe_rm_for = [](std::string_view key) {
    std::string t = "safe-rm";
    if (auto extra = extra_argument(key); !extra.empty()) t += " " + std::string(extra);
    return t;
  };
  std::vector<std::string>& out = plan.suggestion;
  if (is_removal_program(key)) {
    out.push_back(safe_rm_for(key));
    out.insert(out.end(), src.begin() + 1, src.end());
    replace_word(0, safe_rm_for(key));
    // `busybox rm` and `builtin rm` would look for a safe-rm applet or builtin: they go too.
    if (words[0].at && *words[0].at > 0) {
      const std::string lead = program_key(cmd.words[*words[0].at - 1].text);
      if (lead == "busybox" || lead == "builtin") plan.replace_from = *words[0].at - 1;
    }
  } else if (key == "find") {
    bool rewrote = false;
    bool has_type = false, type_dirs = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (words[i].text == "-type") {
        has_type = true;
        if (i + 1 < n && words[i + 1].text.find('d') != std::string::npos) type_dirs = true;
      }
    }
    std::size_t i = 0;
    while (i < n) {
      const std::string& w = words[i].text;
      if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
        std::size_t end = i + 1;
        while (end < n && words[end].text != ";" && words[end].text != "+" &&
               words[end].text != "\\;")
          ++end;
        std::string prog = i + 1 < n ? program_key(words[i + 1].text) : std::string();
        if (i + 1 < n && is_removal_program(prog)) {
          out.push_back(src[i]);
          out.push_back(safe_rm_for(prog));
          replace_word(i + 1, safe_rm_for(prog));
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
        std::string r = type_dirs  ? "-prune -exec safe-rm -d {} +"
                        : has_type ? "-exec safe-rm {} +"
                                   : "-type f -exec safe-rm {} +";
        out.push_back(r);
        replace_word(i, r);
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
    while (i < n && !words[i].text.empty() && words[i].text[0] == '-') {
      bool valued = contains(kValued, words[i].text);
      ++i;
      if (valued) ++i;
    }
    if (i >= n) return std::nullopt;
    std::string prog = program_key(words[i].text);
    if (!is_removal_program(prog)) return std::nullopt;
    out.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(safe_rm_for(prog));
    out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(i + 1), src.end());
    replace_word(i, safe_rm_for(prog));
  } else {
    return std::nullopt;
  }
  return plan;
}

// The command's words as the shell passes them on: bash drops the backslashes of an unquoted
// word that the analysis keeps before letters (`nohu\p`, `en\v` are nohup and env).
Words command_words_of(const ShellCommand& cmd) {
  Words w;
  w.reserve(cmd.words.size());
  for (std::size_t i = 0; i < cmd.words.size(); ++i) {
    std::string text = cmd.words[i].text;
    const bool plain = i < cmd.word_sources.size() && cmd.words[i].is_literal() &&
                       cmd.word_sources[i].find_first_of("'\"$`") == std::string::npos;
    if (plain) std::erase(text, '\\');
    w.push_back({std::move(text), i});
  }
  return w;
}

// The command's text with the plan's words replaced; none when a word cannot be placed.
std::optional<std::string> apply_plan(const ShellCommand& cmd, const Plan& plan) {
  if (!plan.exact) return std::nullopt;
  const auto spans = word_spans(cmd);
  std::vector<Edit> edits;
  for (std::size_t k = 0; k < plan.replace.size(); ++k) {
    const auto& [at, text] = plan.replace[k];
    if (at >= spans.size() || !spans[at]) return std::nullopt;
    std::size_t start = spans[at]->first;
    if (k == 0 && plan.replace_from) {
      if (!spans[*plan.replace_from]) return std::nullopt;
      start = spans[*plan.replace_from]->first;
    }
    edits.push_back({start, spans[at]->second, text});
  }
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  std::size_t pos = 0;
  for (const auto& e : edits) {
    if (e.start < pos) return std::nullopt;
    out.append(cmd.text, pos, e.start - pos);
    out.append(e.text);
    pos = e.end;
  }
  out.append(cmd.text, pos);
  return out;
}

}  // namespace

namespace {

// rewrite_removal over the command's words with their wrappers already peeled.
std::optional<RemovalRewrite> rewrite_peeled(const ShellCommand& cmd, const Peeled& peeled) {
  if (peeled.unreadable || peeled.words.empty()) return std::nullopt;
  const Words& words = peeled.words;
  // A program word that brace expansion turns into several words (`{rm,-rf,x}`): the words it
  // expands to are read instead, and the line can only be refused with their safe-rm form.
  if (words[0].at && *words[0].at < cmd.word_sources.size() &&
      shell_ast::program_words::has_unquoted_brace_list(cmd.word_sources[*words[0].at])) {
    Words virt;
    for (auto& e : shell_ast::program_words::expand_brace_lists(words[0].text))
      virt.push_back({std::move(e), std::nullopt});
    virt.insert(virt.end(), words.begin() + 1, words.end());
    Peeled inner = peel_wrappers(std::move(virt));
    if (inner.unreadable) return std::nullopt;
    auto plan = plan_removal(cmd, inner.words);
    if (!plan) return std::nullopt;
    return RemovalRewrite{cmd.text, join(plan->suggestion), join(plan->suggestion), false};
  }
  auto plan = plan_removal(cmd, words);
  if (!plan) return std::nullopt;
  std::string suggestion = join(plan->suggestion);
  if (auto text = apply_plan(cmd, *plan)) return RemovalRewrite{cmd.text, *text, suggestion, true};
  return RemovalRewrite{cmd.text, suggestion, suggestion, false};
}

}  // namespace

std::optional<RemovalRewrite> rewrite_removal(const ShellCommand& cmd) {
  return rewrite_peeled(cmd, peel_wrappers(command_words_of(cmd)));
}

std::optional<RemovalRewrite> rewrite_first_removal(const std::vector<ShellCommand>& commands) {
  for (const auto& cmd : commands)
    if (auto r = rewrite_removal(cmd)) return r;
  return std::nullopt;
}

namespace {

bool token_char(char c);
// The end of the first token that names a removal program, with that program.
std::optional<std::pair<std::size_t, std::string>> first_removal_token(std::string_view s);

// A safe-rm form for a deletion only named somewhere in the line: the words after the first
// removal program, up to the end of its quoted or plain run.
std::string mention_suggestion(std::string_view text) {
  const auto tok = first_removal_token(text);
  if (!tok) return "safe-rm";
  const std::string key = tok->second;
  const std::size_t j = tok->first;
  std::size_t end = text.find_first_of("\"'|;&)\n`", j);
  std::string rest(
      text.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
  // `rm${IFS}-rf${IFS}x`: the separator the shell splits at.
  for (std::string_view ifs : {"${IFS}", "$IFS"})
    for (auto at = rest.find(ifs); at != std::string::npos; at = rest.find(ifs, at))
      rest.replace(at, ifs.size(), " ");
  rest = std::string(common::utf8::trim_white_space(rest));
  std::string out = "safe-rm";
  if (auto extra = extra_argument(key); !extra.empty()) out += " " + std::string(extra);
  if (!rest.empty()) out += " " + rest;
  return out;
}

// The line names a deletion anywhere: as written, or in the words the analysis decoded.
bool line_mentions_deletion(std::string_view text, const shell_ast::ParsedShellCommand& parsed) {
  auto mentions = [](std::string_view t) {
    if (text_mentions_removal_program(t)) return true;
    for (std::string_view w : {"-delete", "shred"}) {
      for (std::size_t at = t.find(w); at != std::string_view::npos; at = t.find(w, at + 1)) {
        const bool before = at == 0 || !token_char(t[at - 1]) || w[0] == '-';
        const bool after = at + w.size() >= t.size() || !token_char(t[at + w.size()]);
        if (before && after) return true;
      }
    }
    return false;
  };
  if (mentions(text)) return true;
  for (const auto& cmd : parsed.commands) {
    for (const auto& w : cmd.words)
      if (mentions(w.text)) return true;
    for (const auto& a : cmd.assignments)
      if (mentions(a.value.text)) return true;
    for (const auto& r : cmd.redirects)
      if (mentions(r.target.text)) return true;
  }
  return false;
}

bool is_stdin_device(std::string_view t) {
  return t == "/dev/stdin" || t == "-" || t.rfind("/dev/fd/", 0) == 0 ||
         t.rfind("/proc/self/fd/", 0) == 0;
}

// Why the line cannot be read far enough to find its deletions: a program word that is not known
// before the line runs, or text handed to a shell from somewhere the guard cannot see.
std::optional<std::string> unreadable_program(const ShellCommand& cmd, const Peeled& peeled) {
  if (peeled.words.empty()) return std::nullopt;
  const Word& prog = peeled.words.front();
  if (!prog.at) return std::nullopt;
  const ShellWord& word = cmd.words[*prog.at];
  const std::string& src =
      *prog.at < cmd.word_sources.size() ? cmd.word_sources[*prog.at] : word.text;
  auto rest_suggestion = [&]() {
    std::vector<std::string> out{"safe-rm"};
    for (std::size_t i = 1; i < peeled.words.size(); ++i) {
      const auto& w = peeled.words[i];
      out.push_back(w.at && *w.at < cmd.word_sources.size() ? cmd.word_sources[*w.at] : w.text);
    }
    return join(out);
  };
  if (word.is_dynamic()) return rest_suggestion();
  // A variable's value is globbed too when the expansion is unquoted.
  const bool via_variable = !self_contained(cmd, *prog.at);
  if (shell_ast::program_words::has_unquoted_glob(src) ||
      (via_variable && word.text.find_first_of("*?[") != std::string::npos)) {
    if (glob_could_name_removal(word.text)) return "!" + rest_suggestion();
    return rest_suggestion();
  }
  // A variable's value inside a longer word is still split at blanks by the shell.
  if (via_variable && word.text.find_first_of(" \t\n") != std::string::npos)
    return rest_suggestion();
  const std::string key = word.text == "." ? std::string(".") : program_key(word.text);
  const auto args = std::span<const ShellWord>(cmd.words).subspan(*prog.at + 1);
  auto any_dynamic = [&](std::span<const ShellWord> ws) {
    return std::any_of(ws.begin(), ws.end(), [](const ShellWord& w) { return w.is_dynamic(); });
  };
  // A script given as text is read here too: behind a wrapper the analysis does not look
  // through (`chroot / sh -c '…'`) it was never analysed. A deletion in it cannot be rewritten.
  auto script = [&](const ShellWord& text) -> std::optional<std::string> {
    if (text.is_dynamic()) return std::string();
    if (!redirect_removal(text.text)) return std::nullopt;
    if (auto rw = rewrite_first_removal(parse_bash(text.text).commands))
      return "!" + rw->suggestion;
    return "!" + mention_suggestion(text.text);
  };
  // `parallel 'rm -rf' ::: x` hands its command word to a shell.
  if (word.text.find_first_of(" \t\n;|&") != std::string::npos) return script(word);
  if (shell_ast::command_words::is_posix_shell_name(key)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ShellWord& a = args[i];
      if (a.is_literal() && a.text.size() > 1 && a.text[0] == '-' && a.text[1] != '-' &&
          a.text.find('c') != std::string::npos)
        return i + 1 >= args.size() ? std::optional<std::string>("") : script(args[i + 1]);
    }
    if (any_dynamic(args)) return std::string();
    const bool piped = cmd.pipeline && cmd.pipeline->stage > 0;
    bool fed = false;
    for (const auto& r : cmd.redirects)
      if ((r.op.find('<') != std::string::npos && r.op.find("<<") == std::string::npos) ||
          (r.op.find("<<<") != std::string::npos && r.target.is_dynamic()))
        fed = true;
    const bool script_arg = std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
      return a.is_literal() && !a.text.empty() && a.text[0] != '-';
    });
    if (!script_arg && (piped || fed)) return std::string();
    for (const auto& a : args)
      if (a.is_literal() && is_stdin_device(a.text)) return std::string();
    return std::nullopt;
  }
  if (key == "." || key == "source") {
    for (const auto& a : args) {
      if (a.is_literal() && !a.text.empty() && a.text[0] == '-' && a.text != "-") continue;
      if (a.is_dynamic() || is_stdin_device(a.text)) return std::string();
      break;
    }
    return std::nullopt;
  }
  if (key == "eval") {
    if (any_dynamic(args)) return std::string();
    if (auto joined = shell_ast::words::join_literal_words(args))
      return script(ShellWord::literal(*joined));
  }
  if (key == "su" || key == "script" || key == "flock") {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i].is_literal() && (args[i].text == "-c" || args[i].text == "--command"))
        return script(args[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The line with every blank-separated brace list expanded, for a line the grammar cannot read
// because a brace list stands where a command starts (`{rm,-rf,x}`); none when it holds none.
std::optional<std::string> with_brace_lists_expanded(std::string_view command) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < command.size()) {
    const std::size_t end = std::min(command.find_first_of(" \t\n", i), command.size());
    std::string token(command.substr(i, end - i));
    if (!token.empty() && token.find_first_of("'\"\\$`") == std::string::npos &&
        shell_ast::program_words::has_unquoted_brace_list(token)) {
      token = join(shell_ast::program_words::expand_brace_lists(token));
      changed = true;
    }
    out += token;
    if (end < command.size()) out.push_back(command[end]);
    i = end + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

std::optional<RemovalRedirect> redirect_removal(std::string_view command,
                                                const shell_ast::ParsedShellCommand* given) {
  const auto own = given ? shell_ast::ParsedShellCommand{} : parse_bash(command);
  const auto& parsed = given ? *given : own;
  if (parsed.parse_error) {
    if (auto expanded = with_brace_lists_expanded(command)) {
      if (auto rw = rewrite_first_removal(parse_bash(*expanded).commands))
        return RemovalRefusal{refusal_text(rw->suggestion)};
    }
  }
  // Each command's words with their wrappers peeled, once for every question below.
  std::vector<Peeled> peels;
  peels.reserve(parsed.commands.size());
  for (const auto& cmd : parsed.commands) peels.push_back(peel_wrappers(command_words_of(cmd)));
  std::vector<RemovalRewrite> rewrites;
  for (std::size_t k = 0; k < parsed.commands.size(); ++k)
    if (auto r = rewrite_peeled(parsed.commands[k], peels[k])) rewrites.push_back(std::move(*r));
  // A deletion behind `env` or `exec` options that cannot be read would run for real;
  // it cannot be rewritten, so the line is refused like any other unrewritable form.
  for (std::size_t k = 0; k < parsed.commands.size(); ++k) {
    if (parsed.commands[k].words.empty()) continue;
    const Peeled& peeled = peels[k];
    if (!peeled.unreadable || peeled.words.empty()) continue;
    auto texts = texts_of(peeled.words);
    const std::string lead = program_key(texts[0]);
    if (lead != "env" && lead != "exec") continue;
    for (std::size_t i = 1; i < texts.size(); ++i) {
      std::string key = program_key(texts[i]);
      if (!is_removal_program(key)) continue;
      std::vector<std::string> out{"safe-rm"};
      if (auto extra = extra_argument(key); !extra.empty()) out.emplace_back(extra);
      out.insert(out.end(), texts.begin() + static_cast<std::ptrdiff_t>(i + 1), texts.end());
      return RemovalRefusal{refusal_text(join(out))};
    }
  }
  // A program word that is only known when the line runs, or a script the guard cannot read,
  // may be a deletion: refused when the line names one anywhere.
  std::optional<bool> mentions;
  for (std::size_t k = 0; k < parsed.commands.size(); ++k) {
    auto why = unreadable_program(parsed.commands[k], peels[k]);
    if (!why) continue;
    if (!why->empty() && (*why)[0] == '!') return RemovalRefusal{refusal_text(why->substr(1))};
    if (!mentions) mentions = line_mentions_deletion(command, parsed);
    if (!*mentions) continue;
    std::string suggestion = *why;
    if (suggestion.empty() || suggestion == "safe-rm") suggestion = mention_suggestion(command);
    if (!rewrites.empty() && suggestion == "safe-rm") suggestion = rewrites.front().suggestion;
    return RemovalRefusal{refusal_text(suggestion)};
  }
  if (rewrites.empty()) return std::nullopt;
  const std::string& first = rewrites.front().suggestion;

  for (std::string_view risky : {"sudo ", "doas ", "eval ", " -delete"})
    if (command.find(risky) != std::string_view::npos) return RemovalRefusal{refusal_text(first)};
  if (command.find('`') != std::string_view::npos || command.find("$(") != std::string_view::npos)
    return RemovalRefusal{refusal_text(first)};
  for (const auto& cmd : parsed.commands)
    if (cmd.context.scope == shell_ast::ExecScope::NestedScript)
      return RemovalRefusal{refusal_text(first)};
  for (const auto& peeled : peels) {
    auto argv = texts_of(peeled.words);
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (program_key(argv[i]) == "rmdir" && (argv[i + 1] == "-p" || argv[i + 1] == "--parents"))
        return RemovalRefusal{refusal_text(first)};
  }
  for (const auto& rw : rewrites)
    if (!rw.exact) return RemovalRefusal{refusal_text(rw.suggestion)};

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
      return RemovalRefusal{refusal_text(rw.suggestion)};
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
      return RemovalRefusal{refusal_text(s.rw->suggestion)};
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

namespace {

// The line sets, exports, unsets or passes one of the variables safe-rm relies on.
bool touches_protected_env(const shell_ast::ParsedShellCommand& parsed) {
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

}  // namespace

bool removal_changes_protected_env(std::string_view command,
                                   const shell_ast::ParsedShellCommand* given) {
  const auto own = given ? shell_ast::ParsedShellCommand{} : parse_bash(command);
  const auto& parsed = given ? *given : own;
  // Both must hold; the variables are read off the analysis without copying a word, so they are
  // asked first and the deletion search runs only for a line that touches one.
  if (!touches_protected_env(parsed)) return false;
  if (rewrite_first_removal(parsed.commands)) return true;
  for (const auto& cmd : parsed.commands)
    for (const auto& w : strip_removal_wrappers(effective_argv(cmd)))
      if (block_bad_cmd_rm_override::names_safe_rm(w) ||
          block_bad_cmd_rm_override::names_safe_rm(unquoted_basename_lower(w)))
        return true;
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

using common::ascii::hex_value;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

std::optional<std::pair<std::size_t, std::string>> first_removal_token(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !token_char(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && token_char(s[j])) ++j;
    if (j > i) {
      std::string_view tok = s.substr(i, j - i);
      if (tok.size() >= 4 && tok.substr(tok.size() - 4) == ".exe") tok.remove_suffix(4);
      std::string key = unquoted_basename_lower(tok);
      if (is_removal_program(key)) return std::make_pair(j, std::move(key));
    }
    i = j;
  }
  return std::nullopt;
}

bool variant_mentions_removal(std::string_view s) {
  return first_removal_token(s).has_value();
}

}  // namespace

bool text_mentions_removal_program(std::string_view text) {
  const std::string lower = common::ascii::lower(text);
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
