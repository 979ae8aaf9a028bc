// Looking into the scripts a command runs, for waits hidden in them.
#include <cstdlib>
#include <filesystem>

#include "common/read_file.hpp"
#include "guards/block_bad_cmd_wait_scan/wait_scan.hpp"
#include "shell/block_bad_cmd/command_words.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_wait_scan {

namespace fs = std::filesystem;
using block_bad_cmd::effective_argv;
using shell_ast::command_words::unquoted_basename_lower;

namespace {

bool is_posix_shell(std::string_view n) {
  return n == "sh" || n == "zsh" || n == "ksh" || n == "bash" || n == "dash";
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

// Compares whole names in lower case, so callers pass the result of unquoted_basename_lower.
bool is_python_name(std::string_view n) {
  return n == "py" || n == "pypy" || n == "pypy3" || n == "python" || n == "python3";
}

// Cuts out triple-quoted strings, so that loops or sleeps merely mentioned in a docstring are not
// taken for code. An opening quote without a partner drops the rest of the source.
std::string strip_triple_quoted(std::string_view source) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t a = source.find("'''", i), b = source.find("\"\"\"", i);
    // npos is the largest value, so min picks whichever quote style opens first and ignores one
    // that is absent. The string then ends only at the same style: `a'''x'''b` opens at 1, closes
    // at 5, resumes at 8 and yields `ab`.
    std::size_t open = std::min(a, b);
    if (open == std::string_view::npos) {
      out.append(source.substr(i));
      return out;
    }
    out.append(source.substr(i, open - i));
    std::string_view quote = source.substr(open, 3);
    std::size_t close = source.find(quote, open + 3);
    if (close == std::string_view::npos) return out;
    i = close + 3;
  }
}

// Works line by line on the stripped source: after its indentation a line must start with a
// `while` or `for` head and hold a colon. A comprehension such as `[x for x in y]` does not count,
// as its line starts with a bracket.
bool has_python_loop(std::string_view source) {
  std::string s = strip_triple_quoted(source);
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    std::string_view line = std::string_view(s).substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    bool head =
        ((line.rfind("while ", 0) == 0 || line.rfind("while(", 0) == 0) && line.size() > 5) ||
        (line.rfind("for ", 0) == 0 && line.size() > 3);
    if (head && line.find(':') != std::string_view::npos) return true;
    // Ends after the last line, which may lack a newline; an empty source is looked at once and
    // gives false.
    if (j == s.size()) break;
    i = j + 1;
  }
  return false;
}

// Turns an argument list into plain words for split_shell_tokens, which does not split at commas
// or square brackets. `run(["gh", "pr", "checks"])` becomes `run`, `gh`, `pr` and `checks`, which
// text_polls_github recognises.
std::string blank_python_punctuation(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (std::string_view("\"'(),[]").find(c) != std::string_view::npos) c = ' ';
  return out;
}

// Needs both a loop and a `sleep(` somewhere in the source; it does not test that the call sits
// inside the loop body. The GitHub check runs on the stripped text too, so a command quoted in a
// docstring does not count.
PythonLoop python_loop_sleeps(std::string_view source) {
  std::string s = strip_triple_quoted(source);
  if (!has_python_loop(source) || s.find("sleep(") == std::string::npos) return PythonLoop::none;
  return text_polls_github(blank_python_punctuation(s)) ? PythonLoop::sleeps_and_polls
                                                        : PythonLoop::sleeps;
}

std::optional<std::string> python_inline_script(const std::vector<std::string>& words) {
  if (words.empty() || !is_python_name(unquoted_basename_lower(words[0]))) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] == "-c") return i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
  return std::nullopt;
}

// Measures the first `sleep(` of a `python -c` script without a loop; scripts with a loop are left
// to python_loop_sleeps. `time.sleep(90)` gives the argument `90` and so 90 literal seconds, while
// `sleep(n)` is reported as not literal.
std::optional<SleepEntry> python_one_liner_sleep(const std::vector<std::string>& words) {
  auto script = python_inline_script(words);
  if (!script || has_python_loop(*script)) return std::nullopt;
  std::size_t at = script->find("sleep(");
  if (at == std::string::npos) return std::nullopt;
  std::string piece = script->substr(at + 6);
  std::size_t next = piece.find("sleep(");
  // Cutting at the next call keeps a first call without a closing parenthesis from swallowing the
  // argument of the second.
  if (next != std::string::npos) piece.resize(next);
  std::string arg = piece.substr(0, piece.find(')'));
  std::size_t b = arg.find_first_not_of(" \t\n\r"), e = arg.find_last_not_of(" \t\n\r");
  arg = b == std::string::npos ? std::string() : arg.substr(b, e - b + 1);
  char* end = nullptr;
  double v = arg.empty() ? 0 : std::strtod(arg.c_str(), &end);
  // The empty test has to come first: strtod was not run in that case and `end` is still null.
  if (arg.empty() || end != arg.c_str() + arg.size()) return SleepEntry{false, 0};
  return SleepEntry{true, v};
}

// Covers two uses of a heredoc: fed to an interpreter as its program (first field false), or
// written to a script file by `cat` or `tee` (first field true). scan_waits judges the two
// differently.
std::optional<HeredocScript> heredoc_script(const shell_ast::ShellCommand& cmd) {
  if (!cmd.heredoc) return std::nullopt;
  auto w = unwrap_wrapped_argv(effective_argv(cmd)).words;
  if (w.empty()) return std::nullopt;
  const std::string name = unquoted_basename_lower(w[0]);
  // With any argument other than `-`, the heredoc may be the program's input rather than its
  // source, so it is not treated as a script.
  bool only_dashes = true;
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i] != "-") only_dashes = false;
  if (is_posix_shell(name) && only_dashes)
    return HeredocScript{false, ScriptKind::shell, *cmd.heredoc};
  if (is_python_name(name) && only_dashes)
    return HeredocScript{false, ScriptKind::python, *cmd.heredoc};
  if (name != "cat" && name != "tee") return std::nullopt;
  std::string file;
  bool found = false;
  for (const auto& r : cmd.redirects) {
    if (shell_ast::command_words::classify_output_redirect(r.op, r.target) &&
        r.target.is_literal()) {
      file = r.target.text;
      found = true;
      break;
    }
  }
  // A literal output redirect takes precedence; only without one does the first argument of `tee`
  // name the file.
  if (!found && name == "tee" && w.size() > 1) file = w[1];
  const std::string& body = *cmd.heredoc;
  std::string first = body.substr(0, body.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  const bool shebang = first.rfind("#!", 0) == 0;
  ScriptKind kind;
  // Python is tested first, so `run.sh` whose first line is `#!/usr/bin/env python3` is still read
  // as Python. A file with neither a known extension nor a fitting first line is plain data and is
  // not scanned.
  if (ends_with(file, ".py") || (shebang && first.find("python") != std::string::npos)) {
    kind = ScriptKind::python;
  } else if (ends_with(file, ".sh") || ends_with(file, ".bash") ||
             (shebang && first.find("sh") != std::string::npos)) {
    kind = ScriptKind::shell;
  } else {
    return std::nullopt;
  }
  return HeredocScript{true, kind, body};
}

// Loads the script a command runs, either as the word right after an interpreter or as the program
// itself. In the second form the word needs a slash and a known extension, so ordinary program
// names never lead to a file read.
std::optional<ScriptFile> script_file(const std::vector<std::string>& words,
                                      const std::optional<std::string>& base) {
  if (words.empty()) return std::nullopt;
  const std::string name = unquoted_basename_lower(words[0]);
  std::string path;
  ScriptKind kind;
  if (is_posix_shell(name) || is_python_name(name)) {
    if (words.size() < 2) return std::nullopt;
    path = words[1];
    kind = is_python_name(name) ? ScriptKind::python : ScriptKind::shell;
  } else {
    path = words[0];
    if (path.find('/') == std::string::npos || path.size() < 3) return std::nullopt;
    if (ends_with(path, ".sh") || ends_with(path, ".bash")) {
      kind = ScriptKind::shell;
    } else if (ends_with(path, ".py")) {
      kind = ScriptKind::python;
    } else {
      return std::nullopt;
    }
  }
  // The shell would expand such a path first, so its raw text does not tell which file will run.
  if (path.find_first_of("$*?`") != std::string::npos || path.rfind("~", 0) == 0)
    return std::nullopt;
  fs::path p(path);
  if (!p.is_absolute()) {
    if (!base) return std::nullopt;
    p = fs::path(*base) / p;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link is seen as one and skipped. A missing file
  // fails here or at file_size below.
  auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st) || fs::is_directory(st)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  // Scripts above 262144 bytes (256 KiB) are not scanned, which bounds the work done for one
  // command.
  if (ec || size > 262144) return std::nullopt;
  auto text = common::read_file(p, 262144);
  if (!text) return std::nullopt;
  return ScriptFile{kind, std::move(*text)};
}

}  // namespace dorv::block_bad_cmd_wait_scan
