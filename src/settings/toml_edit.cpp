/*
 * Changes one key of a TOML text by splicing bytes into a copy of it. The parser checks that the
 * input is valid, then the scanner walks the same text and records byte ranges for each header and
 * key, which the parsed tree is not asked for. Setting, removing and copying a value look up those
 * ranges by full key path. An edited text is parsed again and the path looked up in the new tree,
 * so a splice that breaks the document comes back as an error. The offsets belong to the scanned
 * text and do not fit the edited copy.
 */
#include "settings/toml_edit.hpp"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "common/ascii.hpp"
#include "common/toml.hpp"
#include "common/utf8.hpp"

namespace dorv::toml_edit {
namespace {

// One statement of the document as the scan found it: a table header or a key and its value,
// with the byte ranges an edit needs.
struct Statement {
  bool header = false;
  bool array_table = false;  // `[[x]]`, or a key under one
  KeyPath path;              // header: its table; key: section + dotted key
  std::size_t line_start = 0;
  std::size_t value_start = 0, value_end = 0;  // keys only
  std::size_t end = 0;                         // just past the statement's line end
};

// Relies on text the parser has already accepted: it checks just enough syntax to find where
// statements begin and end. One object makes one pass, since `i_` moves forward and is not reset.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Returns the statements in document order, or nothing when it meets a form it cannot follow.
  // Each key takes the path of the latest header in front of it, so `b.c = 1` under `[a]` is
  // recorded as a, b, c.
  std::optional<std::vector<Statement>> run() {
    std::vector<Statement> out;
    KeyPath section;
    bool in_array = false;
    while (true) {
      skip_blank_and_comments();
      if (i_ >= t_.size()) return out;
      Statement s;
      // `i_` is already past the indentation here; stepping back to the line start lets a removal
      // take the indentation too.
      s.line_start = line_start_of(i_);
      if (t_[i_] == '[') {
        ++i_;
        s.header = true;
        if (i_ < t_.size() && t_[i_] == '[') {
          ++i_;
          s.array_table = true;
        }
        auto key = keys();
        if (!key) return std::nullopt;
        spaces();
        if (!take(']')) return std::nullopt;
        if (s.array_table && !take(']')) return std::nullopt;
        s.path = *key;
        section = *key;
        // Stays set for the keys that follow until another header replaces it.
        in_array = s.array_table;
      } else {
        auto key = keys();
        if (!key) return std::nullopt;
        spaces();
        if (!take('=')) return std::nullopt;
        spaces();
        s.value_start = i_;
        if (!value()) return std::nullopt;
        s.value_end = i_;
        // A scalar is skipped up to the comment or line end, so the blanks in between were
        // counted. For `a = 1  # x` this pulls the end back to just after the 1, and a replacement
        // keeps the spacing before the comment.
        while (s.value_end > s.value_start &&
               (t_[s.value_end - 1] == ' ' || t_[s.value_end - 1] == '\t'))
          --s.value_end;
        s.path = section;
        s.path.insert(s.path.end(), key->begin(), key->end());
        s.array_table = in_array;
      }
      if (!line_end()) return std::nullopt;
      s.end = i_;
      out.push_back(std::move(s));
    }
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  std::size_t line_start_of(std::size_t p) const {
    while (p > 0 && t_[p - 1] != '\n') --p;
    return p;
  }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void spaces() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  void comment() {
    if (i_ < t_.size() && t_[i_] == '#')
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }
  void skip_blank_and_comments() {
    while (i_ < t_.size()) {
      spaces();
      comment();
      if (i_ < t_.size() && (t_[i_] == '\n' || t_[i_] == '\r'))
        ++i_;
      else
        return;
    }
  }
  // After a statement only white space and a comment may stand before the line end.
  bool line_end() {
    // A missing line break is accepted at the end of the text, so the last statement may end
    // without one.
    spaces();
    comment();
    if (i_ >= t_.size()) return true;
    if (t_[i_] == '\r') ++i_;
    return take('\n');
  }
  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  // Decodes the escapes, so a key compares equal to its plain path name however it was written.
  // The caller has already taken the opening quote.
  std::optional<std::string> basic_key() {
    std::string out;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c == '\n') return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return std::nullopt;
      char e = t_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          const std::size_t n = e == 'u' ? 4 : 8;
          if (i_ + n > t_.size()) return std::nullopt;
          std::uint32_t cp = 0;
          for (std::size_t k = 0; k < n; ++k) {
            const int d = common::ascii::hex_value(t_[i_++]);
            if (d < 0) return std::nullopt;
            // Each hex digit adds four bits: `00E9` builds up to 0xE9. Eight digits just fill the
            // 32 bits, and the range check below comes before the encoding.
            cp = (cp << 4) | static_cast<std::uint32_t>(d);
          }
          if (cp > 0x10FFFF) return std::nullopt;
          common::utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (!take('"')) return std::nullopt;
    return out;
  }
  // Reads a dotted key into its parts. A dot inside quotes does not split, so `"a.b".c` gives two
  // parts, `a.b` and `c`.
  std::optional<KeyPath> keys() {
    KeyPath out;
    while (true) {
      spaces();
      if (take('"')) {
        auto k = basic_key();
        if (!k) return std::nullopt;
        out.push_back(std::move(*k));
      } else if (take('\'')) {
        const std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] != '\'' && t_[i_] != '\n') ++i_;
        if (!take('\'')) return std::nullopt;
        // `take` has moved past the closing quote, hence the extra minus one: for `'ab'` at offset
        // 0, start is 1 and `i_` is 4, which gives length 2.
        out.emplace_back(t_.substr(start, i_ - 1 - start));
      } else {
        const std::size_t start = i_;
        while (i_ < t_.size() && bare(t_[i_])) ++i_;
        if (i_ == start) return std::nullopt;
        out.emplace_back(t_.substr(start, i_ - start));
      }
      spaces();
      if (!take('.')) return out;
    }
  }
  // Skips one string starting at i_ (its opening quote); multi-line forms may span lines.
  bool string() {
    const char q = t_[i_];
    const bool multi = t_.substr(i_, 3) == std::string(3, q);
    i_ += multi ? 3 : 1;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      // Skips the escaped character as well, so `\"` does not close the string. Literal strings in
      // single quotes have no escapes, so a backslash there is ordinary text.
      if (q == '"' && c == '\\') {
        i_ += 2;
        continue;
      }
      if (!multi && c == '\n') return false;
      if (c == q) {
        if (!multi) {
          ++i_;
          return true;
        }
        if (t_.substr(i_, 3) == std::string(3, q)) {
          i_ += 3;
          while (i_ < t_.size() && t_[i_] == q) ++i_;  // up to two quotes end the content
          return true;
        }
      }
      ++i_;
    }
    return false;
  }
  // Skips one value: a scalar up to the line end or comment, or a bracketed array or inline table
  // (arrays may span lines and hold comments).
  bool value() {
    // Counts open brackets and braces. A line break or comment ends the value only at depth zero;
    // strings and comments are skipped whole so that brackets inside them are not counted.
    int depth = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"' || c == '\'') {
        if (!string()) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth < 0) return false;
      } else if (c == '#') {
        if (depth == 0) return true;
        comment();
        continue;
      } else if (c == '\n' || c == '\r') {
        if (depth == 0) return true;
      }
      ++i_;
    }
    return depth == 0;
  }
};

// Walks the tree one name at a time and gives null when a name is missing or the way leads through
// something other than a table, such as an array of tables. The pointer is into `root` and lives
// no longer than it. An empty path gives the root itself.
const toml::node* find_node(const toml::table& root, const KeyPath& path) {
  const toml::node* n = &root;
  for (const auto& k : path) {
    const toml::table* t = n->as_table();
    if (!t) return nullptr;
    n = t->get(k);
    if (!n) return nullptr;
  }
  return n;
}

// Turns the parser's exception into a failed result whose text carries the line and column.
common::Result<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " at line " << e.source().begin.line << " column "
        << e.source().begin.column;
    return common::fail(out.str());
  }
}

// The result also becomes the header of a new table, so each part must be valid TOML: projects and
// /repo give `projects."/repo"`.
std::string joined(const KeyPath& path) {
  std::string out;
  for (const auto& k : path) out += (out.empty() ? "" : ".") + render_key(k);
  return out;
}

common::Result<std::vector<Statement>> scan(std::string_view text) {
  // Parsing first gives the user the parser's own message for a broken document and lets the
  // scanner assume valid syntax.
  if (auto bad = parse_error(text)) return common::fail(*bad);
  auto statements = Scanner(text).run();
  if (!statements) return common::fail(std::string("the document cannot be edited in place"));
  return std::move(*statements);
}

// Keys under `[[x]]` are passed over because several elements can hold the same path. The pointer
// is into `statements`, which must outlive it.
const Statement* find_key(const std::vector<Statement>& statements, const KeyPath& path) {
  for (const auto& s : statements)
    if (!s.header && !s.array_table && s.path == path) return &s;
  return nullptr;
}

// Replaces the value where the key has a statement, otherwise inserts a line in its table,
// otherwise appends the table. `value_text` goes in as given, so it must already be TOML.
EditResult set_value(std::string_view text, const KeyPath& path, const std::string& value_text) {
  if (path.empty()) return common::fail(std::string("an empty key path"));
  auto statements = scan(text);
  if (!statements) return std::unexpected(statements.error());
  std::string out(text);
  if (const Statement* s = find_key(*statements, path)) {
    out.replace(s->value_start, s->value_end - s->value_start, value_text);
  } else {
    const KeyPath table(path.begin(), path.end() - 1);
    const std::string line = render_key(path.back()) + " = " + value_text + "\n";
    std::optional<std::size_t> at;
    bool section = table.empty();
    std::size_t after_header = 0;
    for (const auto& s : *statements) {
      if (s.header) {
        if (section && !table.empty()) break;  // the next table ends ours
        if (table.empty()) break;              // the root ends at the first header
        if (!s.array_table && s.path == table) {
          section = true;
          after_header = s.end;
          // Starts just below the header, so a table without keys still has a place; each later
          // key of the section moves it down.
          at = s.end;
        }
        continue;
      }
      if (section) at = s.end;
    }
    if (!at && table.empty()) at = after_header;  // an empty root: the very start
    if (at) {
      std::string insert = line;
      // The last statement may lack a line break: adding `c = 2` after a final `b = 1` must not
      // join the two lines.
      if (*at > 0 && out[*at - 1] != '\n') insert = "\n" + insert;
      out.insert(*at, insert);
    } else {
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (!out.empty()) out += '\n';
      out += "[" + joined(table) + "]\n" + line;
    }
  }
  // Refuses what the splice cannot express. With `t = { a = 1 }`, setting t.b finds no `[t]`
  // header and appends one, and the parser rejects the second definition of `t`.
  auto doc = parse(out);
  if (!doc)
    return common::fail("cannot edit `" + joined(path) + "` in place: " + doc.error().message());
  if (!find_node(*doc, path)) return common::fail("cannot edit `" + joined(path) + "` in place");
  return out;
}

}  // namespace

std::string render_key(std::string_view key) {
  // An empty key has no bare form and must be written as `""`.
  bool is_bare = !key.empty();
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      is_bare = false;
  return is_bare ? std::string(key) : render_string(key);
}

std::string render_string(std::string_view value) {
  std::string out = "\"";
  // Unsigned, so that the bytes of non-ASCII UTF-8 text compare above 0x20 and pass through
  // instead of being escaped as control characters.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::optional<std::string> parse_error(std::string_view text) {
  auto doc = parse(text);
  if (doc) return std::nullopt;
  return doc.error().message();
}

EditResult set_string(std::string_view text, const KeyPath& path, std::string_view value) {
  auto out = set_value(text, path, render_string(value));
  if (!out) return out;
  // Reads the string back and compares it, which also proves that the escaping restores the exact
  // value.
  auto doc = parse(*out);
  auto got = doc ? find_node(*doc, path) : nullptr;
  if (!got || got->value<std::string>() != std::string(value))
    return common::fail("cannot edit `" + joined(path) + "` in place");
  return out;
}

// Unlike `set_string`, the value is not read back; the checks are that the result parses and holds
// the path.
EditResult set_raw(std::string_view text, const KeyPath& path, std::string_view value_text) {
  return set_value(text, path, std::string(value_text));
}

EditResult remove_key(std::string_view text, const KeyPath& path) {
  auto statements = scan(text);
  if (!statements) return std::unexpected(statements.error());
  const Statement* s = find_key(*statements, path);
  if (!s) {
    // Separates a key that is absent, which leaves the text as it is, from one that exists without
    // a line of its own, such as t.a in `t = { a = 1 }` or a whole table, which is an error.
    auto doc = parse(text);
    if (doc && find_node(*doc, path))
      return common::fail("cannot edit `" + joined(path) + "` in place");
    return std::string(text);
  }
  std::string out(text);
  // Takes the indentation, any comment on the same line and the line break. Comments above the key
  // stay, and so does the table header, even when no keys are left under it.
  out.erase(s->line_start, s->end - s->line_start);
  auto doc = parse(out);
  if (!doc)
    return common::fail("cannot edit `" + joined(path) + "` in place: " + doc.error().message());
  if (find_node(*doc, path)) return common::fail("cannot edit `" + joined(path) + "` in place");
  return out;
}

// Also gives none when the text does not parse. Quotes are part of the result, so it can be handed
// to `set_raw` unchanged.
std::optional<std::string> raw_value(std::string_view text, const KeyPath& path) {
  auto statements = scan(text);
  if (!statements) return std::nullopt;
  const Statement* s = find_key(*statements, path);
  if (!s) return std::nullopt;
  return std::string(text.substr(s->value_start, s->value_end - s->value_start));
}

}  // namespace dorv::toml_edit
