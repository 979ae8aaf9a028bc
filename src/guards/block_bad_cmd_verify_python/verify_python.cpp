/*
 * Decides whether the first command of a shell line is a small inline Python script that writes a
 * source file of the repository. first_command_is_python_edit checks the interpreter, the working
 * directory and how the script is passed in, then tokenizes the script and compares its statements
 * with a short list of exact shapes. A statement that fits no shape rejects the whole script, so
 * new Python forms stay refused until a shape is added. Assigned variables are followed from one
 * statement to the next, and the answer is true when at least one write names a path that
 * is_repo_source_file accepts.
 */
#include "guards/block_bad_cmd_verify_python/verify_python.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "common/utf8.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_verify_python {

namespace fs = std::filesystem;

namespace {

// An opaque token is a string whose value was not worked out. Its text is dropped and its kind
// differs from str and bytes, so no statement shape accepts it.
struct Token {
  enum class Kind { name, str, bytes, opaque, punct, newline, semicolon } kind;
  std::string text;
};

bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// Returns none for an unclosed string, a line break inside a single-line string, a non-ASCII byte
// outside strings and comments, or more than 4096 tokens. Spaces vanish here, so indentation has
// to be checked on the raw script beforehand.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (out.size() > 4096) return std::nullopt;
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      out.push_back({Token::Kind::newline, {}});
      ++i;
      continue;
    }
    if (c == ';') {
      out.push_back({Token::Kind::semicolon, {}});
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      // An empty string such as '' followed by another character fails this test and is read as an
      // opening and a closing quote.
      bool triple = i + 2 < s.size() && s[i + 1] == c && s[i + 2] == c;
      std::size_t j = i + (triple ? 3 : 1);
      bool escaped = false, closed = false;
      std::string text;
      while (j < s.size()) {
        if (s[j] == '\\') {
          // Skipping two characters keeps an escaped quote from closing the string. The escape is
          // not decoded, which is why such a string ends up opaque.
          escaped = true;
          if (j + 1 < s.size()) text.push_back(s[j + 1]);
          j += 2;
          continue;
        }
        if (!triple && (s[j] == '\n' || s[j] == '\r')) return std::nullopt;
        if (triple ? s.substr(j, 3) == std::string(3, c) : s[j] == c) {
          j += triple ? 3 : 1;
          closed = true;
          break;
        }
        text.push_back(s[j]);
        ++j;
      }
      if (!closed) return std::nullopt;
      // The prefix was already pushed as a name token, so it is taken back and folded into the
      // literal. Other prefixes, such as r or f, stay as a separate name token, for which the
      // statement shapes have no place.
      bool bytes = !out.empty() && out.back().kind == Token::Kind::name && out.back().text == "b";
      if (bytes) out.pop_back();
      bool ascii = std::all_of(text.begin(), text.end(),
                               [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
      // Python allows just ASCII characters in a bytes literal, so one with other bytes is not
      // passed on as a known value.
      if (triple || escaped || (bytes && !ascii)) {
        out.push_back({Token::Kind::opaque, {}});
      } else {
        out.push_back({bytes ? Token::Kind::bytes : Token::Kind::str, std::move(text)});
      }
      i = j;
      continue;
    }
    if (is_name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && is_name_char(s[j])) ++j;
      out.push_back({Token::Kind::name, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    // Operators are split into single characters: "==" becomes two tokens and cannot be mistaken
    // for the "=" of an assignment shape, as the token count no longer fits.
    out.push_back({Token::Kind::punct, std::string(1, c)});
    ++i;
  }
  if (out.size() > 4096) return std::nullopt;
  return out;
}

// Compares path components, not text, so "/repo2/a" is not inside "/repo". Both paths should be
// canonical, since ".." and links are not resolved here.
bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// "python3.12" passes; "python2", "python3." and "python3.12.1" do not. The number 8 is the length
// of "python3.".
bool is_python_program(std::string_view name) {
  if (name == "python" || name == "python3") return true;
  if (name.rfind("python3.", 0) != 0 || name.size() == 8) return false;
  return std::all_of(name.begin() + 8, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Views one statement through a reference, so the token vector must outlive it. An index past the
// end gives false, and an empty text matches any token of the given kind.
struct Reader {
  const std::vector<Token>& t;
  bool is(std::size_t i, Token::Kind k, std::string_view text = {}) const {
    return i < t.size() && t[i].kind == k && (text.empty() || t[i].text == text);
  }
  bool punct(std::size_t i, char c) const {
    return is(i, Token::Kind::punct, std::string_view(&c, 1));
  }
};

}  // namespace

// Besides Python keywords this bars "open", "Path" and the two write methods. If a script could
// rebind "open", a later open(...) would no longer mean what the shapes assume.
bool is_usable_name(std::string_view name) {
  static constexpr std::array<std::string_view, 40> kReserved = {
      "as",       "if",       "in",        "is",         "or",         "and",    "def",
      "del",      "for",      "not",       "try",        "open",       "Path",   "True",
      "None",     "elif",     "else",      "from",       "pass",       "with",   "False",
      "async",    "await",    "break",     "class",      "raise",      "while",  "yield",
      "assert",   "except",   "global",    "import",     "lambda",     "return", "finally",
      "continue", "nonlocal", "__debug__", "write_text", "write_bytes"};
  return std::find(kReserved.begin(), kReserved.end(), name) == kReserved.end();
}

// The modes are exact strings, so both "wb+" and "w+b" are listed. Reading modes, and "r+" with
// them, do not count.
bool is_write_mode(std::string_view mode) {
  static constexpr std::array<std::string_view, 15> kModes = {
      "w", "a", "x", "wb", "w+", "ab", "a+", "xb", "x+", "wb+", "w+b", "ab+", "a+b", "xb+", "x+b"};
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

// The path is first judged as text and then on disk. It must be relative, avoid the barred folder
// names, carry a listed extension and resolve to a place under repo_root, which should be
// canonical as well.
bool is_repo_source_file(std::string_view path, std::string_view cwd, std::string_view repo_root) {
  if (path.empty() || path[0] == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  static constexpr std::array<std::string_view, 8> kBarred = {
      "..", "tmp", ".git", "dist", "build", "target", "generated", "node_modules"};
  std::size_t s = 0;
  while (s <= path.size()) {
    std::size_t e = path.find('/', s);
    std::string_view comp =
        path.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
    // Whole components are compared at any depth: "src/build/a.cpp" is refused,
    // "src/builder/a.cpp" is not.
    if (std::find(kBarred.begin(), kBarred.end(), comp) != kBarred.end()) return false;
    if (e == std::string_view::npos) break;
    s = e + 1;
  }
  static constexpr std::array<std::string_view, 17> kExt = {
      "c",   "h",   "rs",  "py",  "md",  "js",   "ts",   "sh",  "go",
      "tsx", "jsx", "yml", "cpp", "hpp", "toml", "json", "yaml"};
  // If the last dot belongs to a folder, as in "a.b/c", the extension reads "b/c" and is refused.
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (std::find(kExt.begin(), kExt.end(), path.substr(dot + 1)) == kExt.end()) return false;
  fs::path joined = fs::path(std::string(cwd)) / std::string(path);
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link counts as existing. The canonical
  // call then fails on it and the path is refused, instead of being treated as a new file.
  auto st = fs::symlink_status(joined, ec);
  fs::path canon;
  if (!ec && fs::exists(st)) {
    canon = fs::canonical(joined, ec);
  } else {
    if (!joined.has_parent_path()) return false;
    // A file that does not exist yet is judged by its parent folder, which therefore must exist.
    canon = fs::canonical(joined.parent_path(), ec);
  }
  if (ec) return false;
  return inside(canon, fs::path(std::string(repo_root)));
}

// A quoted delimiter keeps the shell from expanding the body, so the text examined here is the
// text Python receives. An unquoted one is refused.
bool is_quoted_heredoc_on_first_line(const std::vector<shell_ast::ShellRedirect>& redirects,
                                     std::string_view command) {
  if (redirects.size() != 1 || redirects[0].op != "<<" || !redirects[0].target.is_literal())
    return false;
  const std::string& t = redirects[0].target.text;
  // The target text still has its quotes, and the needle built from it below relies on that.
  if (t.size() < 2 || (t.front() != '\'' && t.front() != '"') || t.back() != t.front())
    return false;
  std::string_view line = command.substr(0, command.find('\n'));
  std::string needle = "<<" + t;
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = line.substr(at + needle.size());
  // Text after the delimiter could be a pipe or a further command, so the line has to end there.
  if (!common::utf8::trim_white_space(rest).empty()) return false;
  // The character before the `<<` must be white space.
  const std::size_t lead = common::utf8::boundary_before(line, at - 1);
  // In "python3 - <<'EOF'" the "<<" is at 10 and the character before it starts at 9; a space of
  // length 1 equals 10 - 9. In "2<<'EOF'" the digit has no white-space length, so the test fails.
  return common::utf8::white_space_len(line, lead) == at - lead;
}

// Looks at commands[0] and nothing after it; a true result says nothing about later commands in
// the line.
bool first_command_is_python_edit(const PythonEditContext& ctx,
                                  const std::vector<shell_ast::ShellCommand>& commands) {
  if (commands.empty()) return false;
  const auto& cmd = commands[0];
  std::span<const shell_ast::ShellWord> w(cmd.words);
  w = w.subspan(shell_ast::command_words::skip_command_wrappers(w));
  if (w.empty() || !w[0].is_literal() ||
      !is_python_program(shell_ast::command_words::unquoted_basename_lower(w[0].text)))
    return false;
  // The script's relative paths are resolved against this directory, so it has to be a literal
  // that is known before the command runs.
  if (cmd.context.in_error || !cmd.cwd.is_literal() || cmd.cwd.text.empty()) return false;
  std::error_code ec;
  fs::path cwd = fs::canonical(cmd.cwd.text, ec);
  if (ec || !inside(cwd, fs::path(ctx.repo_root))) return false;
  std::string script;
  const bool heredoc_ok =
      cmd.heredoc && is_quoted_heredoc_on_first_line(cmd.redirects, ctx.command);
  if (w.size() == 1 && heredoc_ok) {
    script = *cmd.heredoc;
  } else if (w.size() == 2 && !w[1].is_literal() && heredoc_ok) {
    script = *cmd.heredoc;
  } else if (w.size() == 2 && w[1].is_literal() && w[1].text == "-" && heredoc_ok) {
    script = *cmd.heredoc;
  } else if (w.size() == 3 && w[1].is_literal() && w[1].text == "-c" && w[2].is_literal() &&
             cmd.redirects.empty()) {
    script = w[2].text;
  } else {
    return false;
  }
  if (script.size() > 16384 || script.find('\0') != std::string::npos) return false;
  // Refuses indented lines, which rules out bodies of blocks and indented lines inside
  // triple-quoted strings. Blank lines and comment lines may be indented.
  for (std::size_t i = 0; i <= script.size();) {
    std::size_t j = script.find('\n', i);
    if (j == std::string::npos) j = script.size();
    std::string_view line = std::string_view(script).substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = common::utf8::trim_white_space(line);
    if (!trimmed.empty() && trimmed[0] != '#' && common::utf8::white_space_len(line, 0) > 0)
      return false;
    if (j == script.size()) break;
    i = j + 1;
  }
  auto tokens = tokenize(script);
  if (!tokens) return false;
  // A semicolon may neither open the script nor follow another separator.
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    if ((*tokens)[i].kind != Token::Kind::semicolon) continue;
    if (i == 0) return false;
    auto prev = (*tokens)[i - 1].kind;
    if (prev == Token::Kind::semicolon || prev == Token::Kind::newline) return false;
  }
  std::vector<std::vector<Token>> statements;
  std::vector<Token> cur;
  for (auto& t : *tokens) {
    if (t.kind == Token::Kind::newline || t.kind == Token::Kind::semicolon) {
      // Blank lines and a trailing semicolon leave cur empty and add no statement. The clear after
      // the move puts cur back into a known state.
      if (!cur.empty()) statements.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(std::move(t));
  }
  if (!cur.empty()) statements.push_back(std::move(cur));

  // Three cases matter: a missing name was not assigned, a name with a string has a known value,
  // and a name with none was assigned but its value is unknown.
  std::map<std::string, std::optional<std::string>> names;
  bool path_imported = false, edit = false;
  using K = Token::Kind;
  // Used for paths, so the value itself must be known; an unknown one yields none.
  auto value_of = [&](const Token& t) -> std::optional<std::string> {
    if (t.kind == K::str) return t.text;
    if (t.kind == K::name) {
      auto it = names.find(t.text);
      if (it != names.end()) return it->second;
    }
    return std::nullopt;
  };
  // Used for content being written, where it is enough that the name was assigned.
  auto arg_ok = [&](const Token& t) {
    return t.kind == K::str || t.kind == K::bytes || (t.kind == K::name && names.contains(t.text));
  };
  const std::string cwd_text = cwd.string();
  for (const auto& st : statements) {
    Reader r{st};
    const std::size_t n = st.size();
    if (n == 4 && r.is(0, K::name, "from") && r.is(1, K::name, "pathlib") &&
        r.is(2, K::name, "import") && r.is(3, K::name, "Path")) {
      path_imported = true;
      continue;
    }
    if (n == 3 && r.is(0, K::name) && is_usable_name(st[0].text) && r.punct(1, '=') &&
        r.is(2, K::str)) {
      // After p = "src/a.py", a later open(p, "w") resolves p to "src/a.py". A new assignment
      // replaces the old value.
      names[st[0].text] = st[2].text;
      continue;
    }
    if (n == 10 && r.is(0, K::name) && is_usable_name(st[0].text) && r.punct(1, '=') &&
        r.is(2, K::name) && names.contains(st[2].text) && r.punct(3, '.') &&
        r.is(4, K::name, "replace") && r.punct(5, '(') && r.is(6, K::str) && r.punct(7, ',') &&
        r.is(8, K::str) && r.punct(9, ')')) {
      // The replacement is not computed, so the result may be written as content but not used as a
      // path.
      names[st[0].text] = std::nullopt;
      continue;
    }
    if (n == 10 && r.is(0, K::name) && is_usable_name(st[0].text) && r.punct(1, '=') &&
        r.is(2, K::name, "open") && r.punct(3, '(') && r.punct(5, ')') && r.punct(6, '.') &&
        r.is(7, K::name, "read") && r.punct(8, '(') && r.punct(9, ')')) {
      auto v = value_of(st[4]);
      // Unlike an assignment, a read is tied to the disk: the path must be known and name an
      // existing regular file in the repository, or the script is rejected.
      if (!v || !is_repo_source_file(*v, cwd_text, ctx.repo_root)) return false;
      std::error_code fec;
      if (!fs::is_regular_file(cwd / *v, fec)) return false;
      names[st[0].text] = std::nullopt;
      continue;
    }
    if ((n == 6 || n == 11) && r.is(0, K::name, "open") && r.punct(1, '(') && r.punct(3, ',') &&
        r.is(4, K::str) && r.punct(5, ')')) {
      // The shape has 6 tokens for a bare open("a.py", "w") and 11 when .write(x) follows.
      bool tail_ok = n == 6 || (r.punct(6, '.') && r.is(7, K::name, "write") && r.punct(8, '(') &&
                                arg_ok(st[9]) && r.punct(10, ')'));
      if (tail_ok) {
        auto v = value_of(st[2]);
        if (v && is_write_mode(st[4].text) && is_repo_source_file(*v, cwd_text, ctx.repo_root))
          edit = true;
        continue;
      }
    }
    // The import must come in an earlier statement, and the path must be a string literal, not a
    // variable. write_text takes a string or an assigned name, write_bytes a bytes literal.
    if (n == 9 && path_imported && r.is(0, K::name, "Path") && r.punct(1, '(') && r.is(2, K::str) &&
        r.punct(3, ')') && r.punct(4, '.') && r.punct(6, '(') && r.punct(8, ')') &&
        ((r.is(5, K::name, "write_text") &&
          (st[7].kind == K::str || (st[7].kind == K::name && names.contains(st[7].text)))) ||
         (r.is(5, K::name, "write_bytes") && st[7].kind == K::bytes))) {
      if (is_repo_source_file(st[2].text, cwd_text, ctx.repo_root)) edit = true;
      continue;
    }
    return false;
  }
  // Still false for a script made up of imports, assignments and reads, since none of those sets
  // the flag.
  return edit;
}

}  // namespace dorv::block_bad_cmd_verify_python
