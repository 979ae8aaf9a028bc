/*
 * Walks the syntax tree of a bash text and reports the commands, redirects, constructs and loops
 * it finds to a ShellCommandBuilder. walk_node picks a handler for a statement, and build_word
 * turns word nodes into literal or dynamic words, looking variables up in a ShellEnv that changes
 * as the walk goes on. Code that bash runs in a child shell gets a clone of that environment; the
 * outcomes of branches and loops are merged back. Scripts inside the text, such as a here-document
 * fed to bash, re-enter through analyze_text. Depth counters bound the recursion, and reaching one
 * sets a flag in the builder.
 */
#include "shell/shell_ast/bash.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/ts.hpp"

namespace dorv::shell_ast::bash {

namespace {

// Bounds native recursion over the tree, counted in Walker::depth by both the statement walk and
// the word builder. Without it a deeply nested text could exhaust the stack.
constexpr std::uint32_t kMaxDepth = 200;
// Tested with `>`, so a context at depth 7 may still open a substitution or nested script and one
// at depth 8 may not.
constexpr std::uint64_t kMaxSubstitutionDepth = 7;
// A `for` list of up to 16 literal items has its body walked once for each item. Nested loops
// multiply the walks, which is why take_unroll is asked as well.
constexpr std::size_t kMaxUnroll = 16;
// Re-parses of a broken here-document keep the substitution depth, so they get their own bound.
constexpr std::uint32_t kMaxErrorReparse = 8;

// State of one walk over one parsed text. src has to match the parsed text byte for byte in length
// and position, since node offsets index into it. The builder is shared with the walks of nested
// texts, while depth starts afresh at 1 when analyze_text makes a new walker.
struct Walker {
  Walker(std::string_view source, ShellCommandBuilder& b, std::uint32_t d)
      : src(source), out(b), depth(d), ascii(text::is_ascii(source)) {}
  std::string_view src;
  ShellCommandBuilder& out;
  std::uint32_t depth = 1;
  // Every piece of an ASCII text is valid UTF-8, so node texts need no check of their own.
  bool ascii = false;
};

void walk_node(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx);
ShellWord build_word(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx);
void analyze_text(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                  ShellCommandBuilder& out);

std::string_view text_of(const Walker& w, TSNode n) {
  if (!w.ascii) return ts::node_text(w.src, n);
  const uint32_t b = ts_node_start_byte(n);
  const uint32_t e = ts_node_end_byte(n);
  if (b > e || e > w.src.size()) return {};
  return w.src.substr(b, e - b);
}

// Statement handlers recurse through here so that the depth is counted. At the limit the subtree
// is skipped and the builder flagged, so a reader of the result can tell that commands may be
// absent from it.
void walk_guarded(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  if (w.depth >= kMaxDepth) {
    w.out.set_nesting_capped();
    return;
  }
  ++w.depth;
  walk_node(w, n, env, ctx);
  --w.depth;
}

void walk_named_children(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const auto kids = ts::children(n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (!ts_node_is_named(kids[i])) continue;
    // The `&` that puts a statement in the background is an unnamed token after it, so the full
    // child list is needed to see it: in `a & b`, a is background and b is not.
    const bool bg =
        i + 1 < kids.size() && !ts_node_is_named(kids[i + 1]) && ts::is_kind(kids[i + 1], "&");
    if (bg) {
      WalkContext c = ctx;
      c.background = true;
      walk_guarded(w, kids[i], env, c);
    } else {
      walk_guarded(w, kids[i], env, ctx);
    }
  }
}

// Records the construct before looking inside, so it is reported even when the depth limit stops
// the walk. The result is a dynamic word that keeps the source text, as the output of the inner
// commands is unknown.
ShellWord walk_substitution(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string_view t = text_of(w, n);
  ConstructKind k = ConstructKind::CommandSubstitution;
  if (ts::is_kind(n, "process_substitution")) {
    k = ConstructKind::ProcessSubstitution;
  } else if (!t.empty() && t[0] == '`') {
    k = ConstructKind::BacktickSubstitution;
  }
  w.out.push_construct(ctx, ShellConstruct::of(k));
  if (ctx.substitution_depth > kMaxSubstitutionDepth) {
    w.out.set_nesting_capped();
  } else {
    // A substitution runs in a child shell: `$(cd /x; A=1)` leaves the outer directory and A as
    // they were.
    ShellEnv copy = env.clone();
    walk_named_children(w, n, copy, ctx.nested(ExecScope::Substitution));
  }
  return ShellWord::dynamic(std::string(t), DynamicReason::Substitution);
}

// walk_node has no case for substitutions, so sending them there would walk their commands without
// recording the construct or isolating the environment. Other named children take the normal
// statement walk.
void walk_children_with_substitutions(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  for (TSNode c : ts::named_children(n)) {
    if (ts::is_kind(c, "command_substitution") || ts::is_kind(c, "process_substitution")) {
      walk_substitution(w, c, env, ctx);
    } else {
      walk_guarded(w, c, env, ctx);
    }
  }
}

// ---- word evaluation ----

// A word assembled from pieces: the first dynamic piece decides the reason.
struct Concat {
  std::string text;
  std::uint8_t reason = kNoDynamicYet;
  // `a$X$(b)` with X unknown gets UnknownVariable, the first reason met. Later pieces still add
  // their text, so the word stays complete.
  void add(const ShellWord& piece) {
    text += piece.text;
    if (piece.is_dynamic() && reason == kNoDynamicYet)
      reason = static_cast<std::uint8_t>(piece.reason);
  }
  void add_text(std::string_view t) { text += t; }
  ShellWord finish() && {
    if (reason == kNoDynamicYet) return ShellWord::literal(std::move(text));
    return ShellWord::dynamic(std::move(text), static_cast<DynamicReason>(reason));
  }
};

// Names whose values bash computes or changes by itself. They are consulted after the environment,
// so a value the walk has recorded for one of them wins.
constexpr std::array<std::string_view, 12> kDynamicNames = {
    "REPLY",   "RANDOM",   "LINENO",     "OLDPWD",       "SRANDOM",      "SECONDS",
    "BASHPID", "FUNCNAME", "PIPESTATUS", "EPOCHSECONDS", "BASH_COMMAND", "EPOCHREALTIME"};

// t is the expansion as written and becomes the text of a dynamic word. A variable recorded as
// dynamic passes on its own reason, which lets `${X:-d}` tell an unknown value from an unknown
// variable.
ShellWord resolve_variable(const ShellEnv& env, std::string_view name, std::string_view t) {
  if (const ShellWord* v = env.lookup(name)) {
    if (v->is_literal()) return *v;
    return ShellWord::dynamic(std::string(t), v->reason);
  }
  if (std::find(kDynamicNames.begin(), kDynamicNames.end(), name) != kDynamicNames.end()) {
    return ShellWord::dynamic(std::string(t), DynamicReason::SpecialVariable);
  }
  return ShellWord::dynamic(std::string(t), DynamicReason::UnknownVariable);
}

ShellWord bare_word(Walker& w, TSNode n, const ShellEnv& env) {
  const std::string_view t = text_of(w, n);
  if (!t.empty() && t[0] == '~') {
    if (auto e = paths::expand_tilde(t, env.home_dir())) return ShellWord::literal(std::move(*e));
  }
  return ShellWord::literal(unescape_unquoted(t));
}

// Inside double quotes a backslash escapes just the four characters below and the line break: `\$`
// gives `$`, `\n` stays two characters, and a backslash before a line break vanishes with it.
std::string unescape_double_quoted(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 >= t.size()) {
      out.push_back(t[i]);
      continue;
    }
    const char nx = t[i + 1];
    if (nx == '"' || nx == '$' || nx == '`' || nx == '\\') {
      out.push_back(nx);
      ++i;
    } else if (nx == '\n') {
      ++i;
    } else {
      out.push_back('\\');
    }
  }
  return out;
}

ShellWord double_quoted(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  Concat c;
  const auto kids = ts::children(n);
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const TSNode k = kids[i];
    // Bytes between two children belong to neither. They are copied from the source, or `"$A $B"`
    // could lose the space between its parts.
    if (i > 0) {
      const uint32_t from = ts_node_end_byte(kids[i - 1]);
      const uint32_t to = ts_node_start_byte(k);
      if (from < to && to <= w.src.size()) c.add_text(w.src.substr(from, to - from));
    }
    if (!ts_node_is_named(k)) {
      const std::string_view kt = ts::kind(k);
      if (kt == "\"" || kt == "$\"") continue;
      c.add_text(text_of(w, k));
      continue;
    }
    if (ts::is_kind(k, "string_content")) {
      // Unescaped here and not through build_word, which would report this kind as Unsupported.
      c.add_text(unescape_double_quoted(text_of(w, k)));
    } else {
      c.add(build_word(w, k, env, ctx));
    }
  }
  return std::move(c).finish();
}

// Takes the whole token, cuts the leading `$` and the quotes, and decodes the rest to bytes. It is
// a single pass, so what one escape produces is not read as the start of another.
ShellWord ansi_c_string(std::string_view t) {
  if (!t.empty() && t[0] == '$') t.remove_prefix(1);
  if (t.size() < 2) return ShellWord::literal("");
  t = t.substr(1, t.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\' || i + 1 >= t.size()) {
      out.push_back(t[i]);
      continue;
    }
    const char nx = t[++i];
    switch (nx) {
      case 'e':
      case 'E':
        out.push_back('\x1b');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x':
      case 'u':
      case 'U': {
        // Numeric escapes decode as bash does: `$'\x72m'` is the word rm.
        const std::size_t most = nx == 'x' ? 2 : nx == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        std::size_t used = 0;
        // Stops at the digit limit or at the first character that is not hex, so `\x414` is the
        // byte 0x41, the letter A, followed by the digit 4.
        while (used < most && i + 1 < t.size() && common::ascii::hex_value(t[i + 1]) >= 0) {
          v = v * 16 + static_cast<std::uint32_t>(common::ascii::hex_value(t[++i]));
          ++used;
        }
        if (used == 0) {
          out.push_back('\\');
          out.push_back(nx);
        } else if (nx == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Surrogates and values above 0x10ffff have no UTF-8 form and add nothing.
          if (v <= 0x10ffff && (v < 0xd800 || v > 0xdfff))
            common::utf8::append(out, static_cast<char32_t>(v));
        }
        break;
      }
      case 'c':
        if (i + 1 < t.size()) {
          out.push_back(static_cast<char>(t[++i] & 0x1f));
        } else {
          out.push_back('\\');
          out.push_back(nx);
        }
        break;
      default:
        if (nx >= '0' && nx <= '7') {
          // Up to three octal digits: `\162` is 1*64 + 6*8 + 2 = 114, the letter r. `\777` is 511,
          // which the mask below cuts to 255.
          std::uint32_t v = static_cast<std::uint32_t>(nx - '0');
          for (int k = 0; k < 2 && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '7'; ++k)
            v = v * 8 + static_cast<std::uint32_t>(t[++i] - '0');
          out.push_back(static_cast<char>(v & 0xff));
        } else {
          out.push_back(nx);
        }
    }
  }
  return ShellWord::literal(std::move(out));
}

ShellWord concat_words(Walker& w, const std::vector<TSNode>& nodes, ShellEnv& env,
                       const WalkContext& ctx) {
  Concat c;
  for (TSNode n : nodes) c.add(build_word(w, n, env, ctx));
  return std::move(c).finish();
}

ShellWord concatenation(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  Concat c;
  bool first = true;
  for (TSNode k : ts::children(n)) {
    if (!ts_node_is_named(k)) {
      // A bare token inside a word (a trailing `$`) stands for itself.
      c.add_text(text_of(w, k));
    } else if (ts::is_kind(k, "word")) {
      // A tilde expands only at the start of a word, so a later piece is just unescaped.
      if (!first) {
        c.add(ShellWord::literal(unescape_unquoted(text_of(w, k))));
      } else {
        ShellWord head = bare_word(w, k, env);
        // `~/dir/` before more of the word (`~/dir/[s]x`, `~/dir/"x"`): the tilde's expansion is
        // a normalised path without the closing separator, and what follows is a name inside dir.
        const std::string_view t = text_of(w, k);
        // With home /h, the head of `~/d/"x"` is `~/d/`, which expands to /h/d; without the
        // separator put back the word would become /h/dx.
        if (head.is_literal() && t.size() >= 2 && t[0] == '~' &&
            (t.back() == '/' || t.back() == '\\') && !head.text.empty() &&
            head.text.back() != '/' && head.text.back() != '\\')
          head.text.push_back(t.back());
        c.add(std::move(head));
      }
    } else {
      c.add(build_word(w, k, env, ctx));
    }
    first = false;
  }
  return std::move(c).finish();
}

ShellWord simple_expansion(Walker& w, TSNode n, const ShellEnv& env) {
  const std::string t(text_of(w, n));
  if (ts_node_named_child_count(n) == 0) return ShellWord::literal(t);
  const TSNode name = ts_node_named_child(n, 0);
  const std::string_view nt = text_of(w, name);
  // Parameters such as `$1` and `$?` are not looked up, since their values depend on how the
  // script is run.
  if (ts::is_kind(name, "special_variable_name") || text::all_ascii_digits(nt)) {
    return ShellWord::dynamic(t, DynamicReason::SpecialVariable);
  }
  return resolve_variable(env, nt, t);
}

ShellWord apply_expansion_operator(Walker& w, const ShellWord& v, std::string_view op,
                                   std::string_view name, const std::vector<TSNode>& operands,
                                   std::string_view whole, ShellEnv& env, const WalkContext& ctx) {
  // Operands are evaluated whichever branch is taken, so their substitutions are recorded.
  ShellWord alt = concat_words(w, operands, env, ctx);
  // A literal v means the variable has a known value, so `${X:+a}` with X=b gives a, and with X
  // set to nothing gives the empty word.
  const bool lit = v.is_literal();
  if (op == "+") return lit ? alt : ShellWord::literal("");
  if (op == ":+") return lit && !v.text.empty() ? alt : ShellWord::literal("");
  if (op == "-" || op == "=" || op == ":-" || op == ":=") {
    const bool colon = op[0] == ':';
    // The colon forms also replace an empty value: with X set to nothing, `${X:-a}` gives a and
    // `${X-a}` gives the empty word.
    if (lit && !(colon && v.text.empty())) return v;
    // An unknown variable is taken as unset, so the default is used. One set to an unknown value
    // could go either way and yields a dynamic word below.
    if (lit || v.reason == DynamicReason::UnknownVariable) {
      // The assigning forms also store the default, so a later `$X` sees it.
      if (op == "=" || op == ":=") env.set(name, alt, ExportMode::Keep);
      return alt;
    }
    return ShellWord::dynamic(std::string(whole), DynamicReason::UnknownValue);
  }
  return ShellWord::dynamic(std::string(whole), DynamicReason::Unsupported);
}

ShellWord braced_expansion(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string t(text_of(w, n));
  // The braces are dropped but other unnamed tokens are kept, because the operator is one:
  // `${X:-a}` leaves the name, `:-` and the operand, in that order, and the indexes below rely on
  // it.
  std::vector<TSNode> kids;
  for (TSNode k : ts::children(n)) {
    if (!ts_node_is_named(k) && (ts::is_kind(k, "${") || ts::is_kind(k, "}"))) continue;
    kids.push_back(k);
  }
  if (kids.empty() ||
      !(ts::is_kind(kids[0], "variable_name") || ts::is_kind(kids[0], "special_variable_name"))) {
    // Length, indirection and other forms: still walk what they hold for substitutions.
    walk_children_with_substitutions(w, n, env, ctx);
    return ShellWord::dynamic(t, DynamicReason::Unsupported);
  }
  const std::string_view name = text_of(w, kids[0]);
  if (ts::is_kind(kids[0], "special_variable_name") || text::all_ascii_digits(name)) {
    return ShellWord::dynamic(t, DynamicReason::SpecialVariable);
  }
  ShellWord v = resolve_variable(env, name, t);
  if (kids.size() == 1) return v;
  const std::string op(text_of(w, kids[1]));
  const std::vector<TSNode> operands(kids.begin() + 2, kids.end());
  return apply_expansion_operator(w, v, op, name, operands, t, env, ctx);
}

// Maps node kinds to evaluators. A kind without one still has its children walked, so a
// substitution inside an array value is recorded although the word itself is Unsupported.
ShellWord build_word_unguarded(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string_view k = ts::kind(n);
  if (k == "word") return bare_word(w, n, env);
  if (k == "number") return ShellWord::literal(std::string(text_of(w, n)));
  if (k == "string" || k == "translated_string") return double_quoted(w, n, env, ctx);
  if (k == "raw_string") {
    std::string_view t = text_of(w, n);
    if (!t.empty() && t[0] == '$') t.remove_prefix(1);
    if (t.size() < 2) return ShellWord::literal("");
    return ShellWord::literal(std::string(t.substr(1, t.size() - 2)));
  }
  if (k == "ansi_c_string") return ansi_c_string(text_of(w, n));
  if (k == "concatenation") return concatenation(w, n, env, ctx);
  if (k == "expansion") return braced_expansion(w, n, env, ctx);
  if (k == "simple_expansion") return simple_expansion(w, n, env);
  if (k == "brace_expression") return ShellWord::literal(std::string(text_of(w, n)));
  if (k == "command_substitution" || k == "process_substitution") {
    return walk_substitution(w, n, env, ctx);
  }
  walk_children_with_substitutions(w, n, env, ctx);
  return ShellWord::dynamic(std::string(text_of(w, n)), DynamicReason::Unsupported);
}

// Words nest (strings in expansions in strings ...) without passing through the statement walk,
// so they count on the same recursion counter.
ShellWord build_word(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  if (w.depth >= kMaxDepth) {
    w.out.set_nesting_capped();
    // The word keeps its source text but turns dynamic, so a node that was not evaluated is not
    // mistaken for a known value.
    return ShellWord::dynamic(std::string(text_of(w, n)), DynamicReason::Unsupported);
  }
  ++w.depth;
  ShellWord r = build_word_unguarded(w, n, env, ctx);
  --w.depth;
  return r;
}

// Appends the words an argument gives (an unquoted expansion splits into fields); how many.
std::size_t append_argument_words(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx,
                                  std::vector<ShellWord>& out) {
  ShellWord r = build_word(w, n, env, ctx);
  // With X set to `rm -rf`, `$X` adds two words, while `"$X"` is a string node and stays one. A
  // value of blanks alone adds none, so the returned count can be 0.
  if ((ts::is_kind(n, "expansion") || ts::is_kind(n, "simple_expansion")) && r.is_literal()) {
    auto fields = split_fields(r.text);
    for (auto& x : fields) out.push_back(std::move(x));
    return fields.size();
  }
  out.push_back(std::move(r));
  return 1;
}

// Evaluates the assignment and leaves storing it to the caller: a prefix as in `A=1 cmd` goes into
// the command's parts, a statement of its own into the environment.
std::optional<ShellAssignment> read_assignment(Walker& w, TSNode n, ShellEnv& env,
                                               const WalkContext& ctx) {
  const auto name = ts::field(n, "name");
  if (!name) return std::nullopt;
  const std::string name_text(text_of(w, *name));
  if (!ts::is_kind(*name, "variable_name")) {
    // `a[$(b)]=c` changes one element, so a becomes dynamic as a whole. The subscript and the
    // value are still walked, and the caller gets nothing to store.
    const std::string base = name_text.substr(0, name_text.find('['));
    // Subscripts may hold substitutions.
    walk_children_with_substitutions(w, *name, env, ctx);
    if (auto v = ts::field(n, "value")) build_word(w, *v, env, ctx);
    env.set(base, ShellWord::dynamic("$" + base, DynamicReason::UnknownValue), ExportMode::Keep);
    return std::nullopt;
  }
  ShellWord value = ShellWord::literal("");
  if (auto v = ts::field(n, "value")) value = build_word(w, *v, env, ctx);
  for (TSNode k : ts::children(n)) {
    if (!ts_node_is_named(k) && ts::is_kind(k, "+=")) {
      // The appended result is not computed. The right side was evaluated above all the same, so
      // its substitutions are on record.
      value = ShellWord::dynamic("$" + name_text, DynamicReason::UnknownValue);
      break;
    }
  }
  return ShellAssignment{name_text, std::move(value)};
}

std::optional<ShellRedirect> build_redirect(Walker& w, TSNode n, ShellEnv& env,
                                            const WalkContext& ctx) {
  std::string op;
  std::optional<ShellWord> target;
  for (TSNode k : ts::children(n)) {
    // Descriptor and operator tokens join in source order, so `2>&1` gives the operator `2>&` with
    // target 1.
    if (!ts_node_is_named(k) || ts::is_kind(k, "file_descriptor")) {
      op += text_of(w, k);
    } else if (!target) {
      target = build_word(w, k, env, ctx);
    }
  }
  if (!target) return std::nullopt;
  return ShellRedirect{std::move(op), std::move(*target)};
}

// ---- statements ----

void nested_script(Walker& w, std::string_view script, const ShellEnv& env,
                   const WalkContext& ctx) {
  if (ctx.substitution_depth > kMaxSubstitutionDepth) {
    w.out.set_nesting_capped();
    return;
  }
  // A nested shell is a separate process, so its changes go to this local environment and are
  // dropped. The walker made for the script restarts the tree depth, which leaves the substitution
  // depth to bound scripts within scripts.
  ShellEnv inner = ShellEnv::for_nested_script(env, false);
  analyze_text(script, inner, ctx.nested(ExecScope::NestedScript), w.out);
}

// The unquoted here-document body as one double-quoted argument of `:`, so its substitutions run.
void scan_heredoc_substitutions(Walker& w, std::string_view body, ShellEnv& env,
                                const WalkContext& ctx) {
  std::string script = ": \"";
  // A double quote is plain text in a here-document, so it is escaped to keep it from closing the
  // argument: `say "hi"` becomes `: "say \"hi\""`.
  for (char c : body) {
    if (c == '"') script += '\\';
    script += c;
  }
  script += '"';
  std::string parser_copy = script;
  std::replace(parser_copy.begin(), parser_copy.end(), '\r', '\x01');
  auto parsed = ts::parse(ts::Grammar::Bash, parser_copy);
  if (parsed.gave_up) w.out.set_parser_gave_up();
  const auto& tree = parsed.tree;
  if (!tree) return;
  // Reads from script, whose offsets match parser_copy, so words keep their carriage returns. The
  // depth carries on from w because this runs inside the same recursion.
  Walker inner{script, w.out, w.depth};
  std::vector<TSNode> stack{tree->root()};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (ts::is_kind(n, "string")) {
      // build_word covers what is inside the string, so the search does not go down into it. The
      // word is dropped; the recorded substitutions are what counts.
      build_word(inner, n, env, ctx);
      continue;
    }
    auto kids = ts::named_children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

// Children are evaluated left to right into CommandParts, then the command is pushed, and last its
// builtin effects are applied. A command is therefore recorded with the environment it starts in,
// not the one it leaves behind.
void simple_command(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  CommandParts parts;
  std::vector<std::string> herestrings;  // literal here-string words, for a shell reading stdin
  auto add_argument = [&](TSNode a) {
    // words and word_sources have to stay parallel: when `$X` splits into two words, both get the
    // source `$X`.
    const std::size_t added = append_argument_words(w, a, env, ctx, parts.words);
    const std::string_view src = text_of(w, a);
    for (std::size_t i = 0; i < added; ++i) parts.word_sources.emplace_back(src);
  };
  const auto kids = ts::named_children(n);
  parts.words.reserve(kids.size());
  parts.word_sources.reserve(kids.size());
  for (TSNode k : kids) {
    const std::string_view kind = ts::kind(k);
    if (kind == "variable_assignment") {
      if (auto a = read_assignment(w, k, env, ctx)) parts.assignments.push_back(std::move(*a));
    } else if (kind == "file_redirect") {
      if (auto r = build_redirect(w, k, env, ctx)) parts.redirects.push_back(std::move(*r));
    } else if (kind == "herestring_redirect") {
      // `bash <<< "rm x"`: the grammar keeps the here-string inside the command. Record it as a
      // redirect and remember its script in case the command is a shell reading stdin.
      std::string op = "<<<";
      for (TSNode t : ts::children(k)) {
        if (!ts_node_is_named(t)) {
          op = std::string(text_of(w, t));
          break;
        }
      }
      std::optional<ShellWord> target;
      for (TSNode t : ts::named_children(k)) {
        if (ts::is_kind(t, "file_redirect")) {
          if (auto r = build_redirect(w, t, env, ctx)) parts.redirects.push_back(std::move(*r));
        } else if (!target) {
          target = build_word(w, t, env, ctx);
        } else {
          build_word(w, t, env, ctx);
        }
      }
      if (target && target->is_literal()) herestrings.push_back(target->text);
      parts.redirects.push_back(ShellRedirect{op, target.value_or(ShellWord::literal(""))});
    } else if (kind == "comment" || kind == "heredoc_redirect") {
      // Neither kind is an argument; the call is made for the substitutions inside.
      build_word(w, k, env, ctx);
    } else if (kind == "command_name") {
      // The name's one word, asked for alone: listing every child costs more.
      if (ts_node_named_child_count(k) > 0) add_argument(ts_node_named_child(k, 0));
    } else {
      add_argument(k);
    }
  }
  parts.text = std::string(text_of(w, n));
  // After a false result the last entry in the list would not be this command, so the code below
  // must not run.
  if (!w.out.push_command(std::move(parts), env, ctx)) return;
  // An index and not a reference, since nested scripts may grow the vector and move its elements.
  const std::size_t at = w.out.out.commands.size() - 1;
  if (!herestrings.empty() && command_words::is_stdin_shell_invocation(w.out.out.commands[at].words)) {
    // The scripts add commands before the effects read the words: read them from a copy.
    const std::vector<ShellWord> words = w.out.out.commands[at].words;
    for (const auto& s : herestrings) nested_script(w, s, env, ctx);
    command_words::apply_builtin_effects(words, env, ctx, w.out);
    return;
  }
  // The effects read the words before any inner script they find adds a command.
  command_words::apply_builtin_effects(w.out.out.commands[at].words, env, ctx, w.out);
}

void redirected_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx,
                          std::optional<TSNode> body_override);

// The items of a list node, comments left out.
std::vector<TSNode> list_items(TSNode list) {
  std::vector<TSNode> items;
  for (TSNode k : ts::named_children(list)) {
    if (!ts::is_kind(k, "comment")) items.push_back(k);
  }
  return items;
}

void pipeline(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  std::vector<TSNode> stages;
  for (TSNode k : ts::named_children(n)) {
    if (ts::is_kind(k, "ERROR")) {
      // Damaged input among the stages is walked for its commands, in a clone so that its effects
      // reach neither the stages nor what follows.
      ShellEnv copy = env.clone();
      walk_guarded(w, k, copy, ctx);
    } else if (!ts::is_kind(k, "comment")) {
      stages.push_back(k);
    }
  }
  // A tree the parser repaired can fold a following `&&`/`||` list into the last stage, as in
  // `a | (b | c && d)`. Bash runs `(a | b | c) && d`: the list's first item (through any list
  // nested first) continues the pipeline, and its other items run after it in the shell.
  std::vector<TSNode> after;
  while (!stages.empty() && ts::is_kind(stages.back(), "list")) {
    TSNode first = stages.back();
    stages.pop_back();
    std::vector<TSNode> rest;
    // Lists nest to the left: `b && c && d` is a list holding the list of b and c, then d. Items
    // met further down go in front, so rest ends as c, d and first as b.
    while (ts::is_kind(first, "list")) {
      auto items = list_items(first);
      if (items.empty()) break;
      rest.insert(rest.begin(), items.begin() + 1, items.end());
      first = items.front();
    }
    after.insert(after.begin(), rest.begin(), rest.end());
    // The first item can itself be a pipeline. Its stages continue this one, and the outer loop
    // then tests the new last stage.
    if (ts::is_kind(first, "pipeline")) {
      for (TSNode k : ts::named_children(first)) {
        if (!ts::is_kind(k, "comment")) stages.push_back(k);
      }
    } else if (!ts::is_kind(first, "list")) {
      stages.push_back(first);
    }
  }
  if (stages.size() >= 2) {
    // The grammar reads `a && b 2>&1 | c` as one redirected list piped into c; bash runs `a` in
    // the shell itself and pipes only `b 2>&1`. Walk it the way bash runs it, or a `cd` before
    // the pipeline would look like a pipeline stage that changes nothing.
    std::optional<TSNode> first_body;
    if (ts::is_kind(stages[0], "redirected_statement")) {
      const auto body = ts::field(stages[0], "body");
      if (body && ts::is_kind(*body, "list")) {
        const auto items = list_items(*body);
        if (!items.empty()) {
          for (std::size_t i = 0; i + 1 < items.size(); ++i) walk_guarded(w, items[i], env, ctx);
          // Passing the last item in place of the whole list attaches `2>&1` to b alone.
          first_body = items.back();
        }
      }
    }
    const std::uint64_t id = w.out.next_pipeline_id();
    for (std::size_t i = 0; i < stages.size(); ++i) {
      // Stages run in child shells, so `cd /x | cat` must not move the directory for what comes
      // next.
      ShellEnv copy = env.clone();
      WalkContext c = ctx;
      c.pipeline = PipelinePosition{id, i, stages.size()};
      if (i == 0 && first_body) {
        // redirected_statement is called directly so that the body can be passed, and the depth
        // that walk_guarded would count is counted here.
        if (w.depth >= kMaxDepth) {
          w.out.set_nesting_capped();
          continue;
        }
        ++w.depth;
        redirected_statement(w, stages[0], copy, c, first_body);
        --w.depth;
      } else {
        walk_guarded(w, stages[i], copy, c);
      }
    }
  } else if (stages.size() == 1) {
    // A single remaining stage is no pipeline and runs in the current shell, so its effects are
    // kept.
    walk_guarded(w, stages[0], env, ctx);
  }
  for (TSNode item : after) walk_guarded(w, item, env, ctx);
}

void function_definition(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  w.out.push_construct(ctx, ShellConstruct::of(ConstructKind::FunctionDefinition));
  const auto body = ts::field(n, "body");
  if (!body) return;
  // Defining a function runs nothing yet, so the body is walked in a clone: after `f() { cd /x; }`
  // the directory is unchanged.
  ShellEnv copy = env.clone();
  WalkContext c = ctx;
  c.scope = ExecScope::FunctionBody;
  // The braces belong to the definition; going straight to the children keeps them from being
  // recorded as a brace group.
  if (ts::is_kind(*body, "compound_statement")) {
    walk_named_children(w, *body, copy, c);
  } else {
    walk_guarded(w, *body, copy, c);
  }
}

void if_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  w.out.push_construct(ctx, ShellConstruct::keyword_of("if"));
  const auto kids = ts::children(n);
  std::size_t then_at = kids.size();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (!ts_node_is_named(kids[i]) && ts::is_kind(kids[i], "then")) {
      then_at = i;
      break;
    }
  }
  // Without a `then` token the branches cannot be told apart, so the children are walked in one
  // environment.
  if (then_at == kids.size()) {
    walk_children_with_substitutions(w, n, env, ctx);
    return;
  }
  // The condition runs before a branch is chosen, so its effects go into env and reach the
  // branches through base.
  for (std::size_t i = 0; i < then_at; ++i) {
    if (ts_node_is_named(kids[i])) walk_guarded(w, kids[i], env, ctx);
  }
  const ShellEnv base = env.clone();
  std::vector<ShellEnv> results;
  ShellEnv current = base.clone();
  bool saw_else = false;
  for (std::size_t i = then_at + 1; i < kids.size(); ++i) {
    if (!ts_node_is_named(kids[i])) continue;
    const bool elif = ts::is_kind(kids[i], "elif_clause");
    const bool els = ts::is_kind(kids[i], "else_clause");
    // A clause closes the branch before it and starts again from base: for `if a; then X=1; else
    // X=2; fi`, results gets one environment with X=1 and one with X=2.
    if (elif || els) {
      results.push_back(std::move(current));
      current = base.clone();
      saw_else = saw_else || els;
    }
    walk_guarded(w, kids[i], current, ctx);
  }
  results.push_back(std::move(current));
  // Without an `else` it is possible that no branch runs, so the state after the condition is a
  // result too.
  if (!saw_else) results.push_back(base);
  env.merge(results);
}

void case_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  w.out.push_construct(ctx, ShellConstruct::keyword_of("case"));
  const ShellEnv start = env.clone();
  // Starts with the entry state, because it is possible that no pattern matches.
  std::vector<ShellEnv> results{start};
  for (TSNode k : ts::named_children(n)) {
    if (ts::is_kind(k, "case_item")) {
      // An arm begins from the entry state, so an assignment made in one is not seen in the next.
      ShellEnv copy = start.clone();
      walk_children_with_substitutions(w, k, copy, ctx);
      results.push_back(std::move(copy));
    } else {
      build_word(w, k, env, ctx);
    }
  }
  env.merge(results);
}

void while_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const auto kids = ts::children(n);
  std::string kw = "while";
  LoopKind kind = LoopKind::While;
  if (!kids.empty() && !ts_node_is_named(kids[0]) && ts::is_kind(kids[0], "until")) {
    kw = "until";
    kind = LoopKind::Until;
  } else if (auto cond = ts::field(n, "condition")) {
    std::string_view ct = text_of(w, *cond);
    // Cut at the first `;` to look at the start of the condition alone. `while read f; do` takes
    // its input item by item and therefore counts as ForEach.
    ct = ct.substr(0, ct.find(';'));
    const auto toks = text::split_unicode_ws(ct);
    if (!toks.empty() && toks[0] == "read") kind = LoopKind::ForEach;
  }
  w.out.push_construct(ctx, ShellConstruct::keyword_of(kw));
  w.out.push_loop_kind(kind);
  ShellEnv before = env.clone();
  WalkContext c = ctx;
  c.loop_kind = kind;
  walk_named_children(w, n, env, c);
  // The body may run zero times, so the state before the loop is merged with the one after a
  // single pass.
  env.merge({std::move(before), env.clone()});
}

void for_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const auto kids = ts::children(n);
  const bool select = !kids.empty() && !ts_node_is_named(kids[0]) && ts::is_kind(kids[0], "select");
  const LoopKind kind = select ? LoopKind::While : LoopKind::ForEach;
  w.out.push_construct(ctx, ShellConstruct::keyword_of(select ? "select" : "for"));
  w.out.push_loop_kind(kind);
  const auto var = ts::field(n, "variable");
  if (!var) return;
  const std::string name(text_of(w, *var));
  const auto values = ts::field_children(n, "value");
  std::vector<ShellWord> items;
  for (TSNode v : values) {
    append_argument_words(w, v, env, ctx, items);
  }
  const auto body = ts::field(n, "body");
  WalkContext c = ctx;
  c.loop_kind = kind;
  const bool all_literal =
      std::all_of(items.begin(), items.end(), [](const ShellWord& x) { return x.is_literal(); });
  // take_unroll stands last so that it is asked only about a loop that passes the other tests.
  if (!select && !values.empty() && !items.empty() && items.size() <= kMaxUnroll && all_literal &&
      w.out.take_unroll(items.size())) {
    // Passes share env, so one sees what the one before it did: `for d in a b; do rm $d; done`
    // records `rm a` and `rm b`, and d stays b. The list is not empty, so the body runs and no
    // merge with the earlier state is needed.
    for (const auto& item : items) {
      env.set(name, item, ExportMode::Keep);
      if (body) walk_guarded(w, *body, env, c);
    }
    return;
  }
  // Otherwise the body is walked once with a dynamic variable, and the earlier state is merged in
  // for the case of no items.
  ShellEnv before = env.clone();
  env.set(name, ShellWord::dynamic("$" + name, DynamicReason::UnknownValue), ExportMode::Keep);
  if (body) walk_guarded(w, *body, env, c);
  env.merge({std::move(before), env.clone()});
}

void c_style_for(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  w.out.push_construct(ctx, ShellConstruct::keyword_of("for"));
  // `for ((;;))` has no condition to end it and gets a kind of its own.
  const LoopKind kind = ts::field(n, "condition") ? LoopKind::CStyleFor : LoopKind::CStyleForever;
  w.out.push_loop_kind(kind);
  ShellEnv before = env.clone();
  WalkContext c = ctx;
  c.loop_kind = kind;
  walk_children_with_substitutions(w, n, env, c);
  env.merge({std::move(before), env.clone()});
}

void apply_assignment(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx, ExportMode mode) {
  if (auto name = ts::field(n, "name")) {
    // Noted from the node and not from the result below, since an element assignment such as
    // `a[0]=1` returns none.
    w.out.note_modified_variable(std::string(text_of(w, *name)));
  }
  if (auto a = read_assignment(w, n, env, ctx)) env.set(a->name, std::move(a->value), mode);
}

void declaration(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const auto kids = ts::children(n);
  const std::string_view keyword = kids.empty() ? std::string_view() : text_of(w, kids[0]);
  const auto named = ts::named_children(n);
  bool marking = keyword == "export";
  // Options are scanned before the assignments are handled, because the mode must be known first:
  // `declare -rx A=1` exports A just as `export A=1` does.
  for (TSNode k : named) {
    const std::string_view t = text_of(w, k);
    if (ts::is_kind(k, "word") && !t.empty() && t[0] == '-' &&
        t.find('x') != std::string_view::npos) {
      marking = true;
    }
  }
  const ExportMode mode = marking ? ExportMode::Yes : ExportMode::Keep;
  for (TSNode k : named) {
    if (ts::is_kind(k, "variable_name")) {
      const std::string nm(text_of(w, k));
      w.out.note_modified_variable(nm);
      if (marking) env.mark_exported(nm);
    } else if (ts::is_kind(k, "variable_assignment")) {
      apply_assignment(w, k, env, ctx, mode);
    } else {
      build_word(w, k, env, ctx);
    }
  }
}

void error_region(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  WalkContext c = ctx;
  c.in_error = true;
  walk_named_children(w, n, env, c);
  const auto kids = ts::children(n);
  std::optional<TSNode> start;
  bool has_end = false;
  for (TSNode k : kids) {
    if (ts::is_kind(k, "heredoc_start") && !start) start = k;
    if (ts::is_kind(k, "heredoc_end")) has_end = true;
  }
  // A start without an end means that the text after `<<EOF` is still inside the error node. It is
  // parsed again below as a script of its own, unless the substitution depth forbids it.
  if (!start || has_end || ctx.substitution_depth > kMaxSubstitutionDepth) return;
  if (w.out.error_reparses >= kMaxErrorReparse) {
    w.out.set_nesting_capped();
    return;
  }
  const uint32_t from = ts_node_end_byte(*start);
  const uint32_t to = ts_node_end_byte(n);
  if (from >= to || to > w.src.size()) return;
  // That text may be document content and not commands, so its effects stay in a clone.
  ShellEnv copy = env.clone();
  // Counted in the shared builder, so the bound holds for nested re-parses and separate error
  // regions together.
  ++w.out.error_reparses;
  analyze_text(w.src.substr(from, to - from), copy, c, w.out);
}

// Handles `cat <<EOF | bash`, where the grammar puts the pipeline inside the here-document node:
// body becomes stage 0 and the pipeline's children follow. Returns true when the last command
// recorded for some stage is a shell reading stdin, which tells the caller to walk the document as
// a script.
bool heredoc_pipeline(Walker& w, TSNode body, TSNode pipe, ShellEnv& env, const WalkContext& ctx) {
  std::vector<TSNode> stages{body};
  for (TSNode k : ts::named_children(pipe)) {
    if (!ts::is_kind(k, "comment")) stages.push_back(k);
  }
  const std::uint64_t id = w.out.next_pipeline_id();
  bool feeds = false;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    ShellEnv copy = env.clone();
    WalkContext c = ctx;
    c.pipeline = PipelinePosition{id, i, stages.size()};
    const std::size_t before = w.out.command_count();
    walk_guarded(w, stages[i], copy, c);
    // Without the count test, back() could belong to an earlier stage or the list could be empty.
    if (w.out.command_count() > before &&
        command_words::is_stdin_shell_invocation(w.out.out.commands.back().words)) {
      feeds = true;
    }
  }
  return feeds;
}

// The order is fixed: walk the body so that its commands exist, attach redirects and
// here-documents to them, then walk the here-document texts. The last step needs feeds_shell,
// which is known only after the body.
void redirected_statement(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx,
                          std::optional<TSNode> body_override) {
  const std::size_t start = w.out.command_count();
  const std::uint64_t depth = ctx.substitution_depth;
  const auto own_body = ts::field(n, "body");
  const auto body = body_override ? body_override : own_body;
  const auto named = ts::named_children(n);

  std::optional<TSNode> piped_heredoc;
  for (TSNode k : named) {
    if (!ts::is_kind(k, "heredoc_redirect")) continue;
    for (TSNode c : ts::named_children(k)) {
      if (ts::is_kind(c, "pipeline")) {
        piped_heredoc = k;
        break;
      }
    }
    if (piped_heredoc) break;
  }

  bool feeds_shell = false;
  bool walked = false;
  const bool step1 = piped_heredoc.has_value();
  if (step1) {
    if (body) {
      std::optional<TSNode> pipe;
      for (TSNode c : ts::named_children(*piped_heredoc)) {
        if (ts::is_kind(c, "pipeline")) {
          pipe = c;
          break;
        }
      }
      feeds_shell = heredoc_pipeline(w, *body, *pipe, env, ctx);
      walked = true;
    }
  } else if (body) {
    walk_guarded(w, *body, env, ctx);
    walked = true;
    if (w.out.command_count() > start) {
      feeds_shell = command_words::is_stdin_shell_invocation(w.out.out.commands.back().words);
    }
  }

  std::vector<ShellRedirect> redirects;
  for (TSNode k : named) {
    // The list node is what stands among the children, so own_body is compared here even when an
    // override was walked.
    if (own_body && ts_node_eq(k, *own_body)) continue;
    if (ts::is_kind(k, "file_redirect")) {
      if (auto r = build_redirect(w, k, env, ctx)) redirects.push_back(std::move(*r));
    } else if (ts::is_kind(k, "heredoc_redirect") || ts::is_kind(k, "herestring_redirect")) {
      std::string op = "<<";
      for (TSNode c : ts::children(k)) {
        if (!ts_node_is_named(c)) {
          op = std::string(text_of(w, c));
          break;
        }
      }
      std::string target;
      for (TSNode c : ts::named_children(k)) {
        if (!ts::is_kind(c, "heredoc_body")) {
          target = std::string(text_of(w, c));
          break;
        }
      }
      redirects.push_back({op, ShellWord::literal(target)});
      for (TSNode c : ts::named_children(k)) {
        // In `cat <<EOF > f` the grammar places `> f` inside the here-document node.
        if (ts::is_kind(c, "file_redirect")) {
          if (auto r = build_redirect(w, c, env, ctx)) redirects.push_back(std::move(*r));
        }
      }
    }
  }
  if (walked) {
    // With a piped here-document the commands since start include the later stages, so the
    // redirect would also land on `sort` in `cat <<EOF | sort`.
    if (!step1) w.out.add_redirects_from(start, depth, redirects);
    for (TSNode k : named) {
      if (!ts::is_kind(k, "heredoc_redirect")) continue;
      for (TSNode c : ts::named_children(k)) {
        if (ts::is_kind(c, "heredoc_body")) {
          w.out.attach_heredoc(start, depth, std::string(text_of(w, c)));
          break;
        }
      }
    }
  }

  for (TSNode k : named) {
    const bool here = ts::is_kind(k, "heredoc_redirect");
    const bool herestring = ts::is_kind(k, "herestring_redirect");
    if (!here && !herestring) continue;
    // The here-document whose pipeline was walked above still has its body looked at: a shell
    // in that pipeline may run it.
    const auto kids = ts::named_children(k);
    std::size_t from = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (ts::is_kind(kids[i], "heredoc_start")) {
        const std::string_view d = text_of(w, kids[i]);
        // A quote or backslash in the delimiter, as in `<<'EOF'`, turns expansion off, so the body
        // has no substitutions to record.
        quoted = d.find_first_of("\"'\\") != std::string_view::npos;
        from = i + 1;
        break;
      }
    }
    for (std::size_t i = from; i < kids.size(); ++i) {
      const TSNode c = kids[i];
      const std::string_view kind = ts::kind(c);
      if (kind == "pipeline" || kind == "heredoc_start" || kind == "heredoc_end" ||
          kind == "file_redirect") {
        continue;
      }
      if (kind == "heredoc_body") {
        // A shell that reads the body runs it whether or not the delimiter is quoted, so this test
        // comes before the one for quoting.
        if (feeds_shell) {
          nested_script(w, text_of(w, c), env, ctx);
        } else if (!quoted) {
          scan_heredoc_substitutions(w, text_of(w, c), env, ctx);
        }
      } else if (herestring && feeds_shell) {
        ShellWord word = build_word(w, c, env, ctx);
        if (word.is_literal()) nested_script(w, word.text, env, ctx);
      } else {
        build_word(w, c, env, ctx);
      }
    }
  }
}

// Containers such as `list` pass straight to their children in the same environment, statements go
// to a handler, and kinds not named here reach the last branch, which still finds the commands
// inside them.
void walk_node(Walker& w, TSNode n, ShellEnv& env, const WalkContext& ctx) {
  const std::string_view k = ts::kind(n);
  if (k == "program" || k == "list" || k == "do_group" || k == "else_clause" ||
      k == "elif_clause" || k == "variable_assignments") {
    walk_named_children(w, n, env, ctx);
  } else if (k == "comment" || k == "heredoc_start" || k == "heredoc_body" || k == "heredoc_end") {
  } else if (k == "ERROR") {
    error_region(w, n, env, ctx);
  } else if (k == "command") {
    simple_command(w, n, env, ctx);
  } else if (k == "pipeline") {
    pipeline(w, n, env, ctx);
  } else if (k == "subshell") {
    w.out.push_construct(ctx, ShellConstruct::of(ConstructKind::Subshell));
    // Parentheses start a child shell, so changes end with them; a brace group below runs in the
    // current shell and keeps them.
    ShellEnv copy = env.clone();
    WalkContext c = ctx;
    c.scope = ExecScope::Subshell;
    walk_named_children(w, n, copy, c);
  } else if (k == "compound_statement") {
    w.out.push_construct(ctx, ShellConstruct::of(ConstructKind::BraceGroup));
    walk_named_children(w, n, env, ctx);
  } else if (k == "function_definition") {
    function_definition(w, n, env, ctx);
  } else if (k == "if_statement") {
    if_statement(w, n, env, ctx);
  } else if (k == "case_statement") {
    case_statement(w, n, env, ctx);
  } else if (k == "while_statement") {
    while_statement(w, n, env, ctx);
  } else if (k == "for_statement") {
    for_statement(w, n, env, ctx);
  } else if (k == "c_style_for_statement") {
    c_style_for(w, n, env, ctx);
  } else if (k == "unset_command") {
    for (TSNode c : ts::named_children(n)) {
      if (ts::is_kind(c, "word") || ts::is_kind(c, "variable_name")) {
        const std::string nm(text_of(w, c));
        w.out.note_modified_variable(nm);
        env.unset(nm);
      } else {
        build_word(w, c, env, ctx);
      }
    }
  } else if (k == "variable_assignment") {
    apply_assignment(w, n, env, ctx, ExportMode::Keep);
  } else if (k == "declaration_command") {
    declaration(w, n, env, ctx);
  } else if (k == "redirected_statement") {
    redirected_statement(w, n, env, ctx, std::nullopt);
  } else {
    walk_children_with_substitutions(w, n, env, ctx);
  }
}

void analyze_text(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                  ShellCommandBuilder& out) {
  // Carriage returns confuse the grammar; 0x01 keeps every byte offset the same.
  std::string parser_copy;
  std::string_view parser_text = text;
  if (text.find('\r') != std::string_view::npos) {
    parser_copy.assign(text);
    std::replace(parser_copy.begin(), parser_copy.end(), '\r', '\x01');
    parser_text = parser_copy;
  }
  auto parsed = ts::parse(ts::Grammar::Bash, parser_text);
  if (!parsed.tree) {
    // A result without a tree can mean that the parser stopped early or that it failed. The
    // builder is told which, since giving up says nothing about the syntax.
    if (parsed.gave_up)
      out.set_parser_gave_up();
    else
      out.set_parse_error();
    return;
  }
  const TSNode root = parsed.tree->root();
  // A tree with errors is flagged and still walked, so commands around the damaged part are
  // reported.
  if (ts_node_has_error(root)) {
    out.set_quote_error(first_quote_error(root, text));
    out.set_parse_error();
  }
  // Gets the original text and not the copy, so words contain the real carriage returns.
  Walker w{text, out, 1};
  walk_node(w, root, env, ctx);
}

}  // namespace

void analyze_bash(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                  ShellCommandBuilder& out) {
  analyze_text(text, env, ctx, out);
}

// Searches the tree in source order and lets the first problem decide. A missing node is a token
// the parser had to add, so its kind names the unclosed quote; an error node is judged by its
// first non-blank character.
QuoteError first_quote_error(TSNode root, std::string_view src) {
  auto by_char = [](char c) {
    if (c == '\'') return QuoteError::UnclosedSingleQuote;
    if (c == '"') return QuoteError::UnclosedDoubleQuote;
    return QuoteError::OtherSyntax;
  };
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (ts_node_is_missing(n)) {
      const std::string_view k = ts::kind(n);
      if (k == "\"") return QuoteError::UnclosedDoubleQuote;
      if (k == "'") return QuoteError::UnclosedSingleQuote;
      return QuoteError::OtherSyntax;
    }
    if (ts_node_is_error(n)) {
      const std::string_view t = common::utf8::trim_white_space(ts::node_text(src, n));
      return t.empty() ? QuoteError::OtherSyntax : by_char(t[0]);
    }
    auto kids = ts::children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return QuoteError::OtherSyntax;
}

std::string_view node_text(std::string_view src, TSNode n) {
  return ts::node_text(src, n);
}

std::string unescape_unquoted(std::string_view t) {
  if (t.find('\\') == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out.push_back(t[i]);
      continue;
    }
    if (i + 1 >= t.size()) {
      out.push_back('\\');
      continue;
    }
    const char nx = t[i + 1];
    if (common::ascii::is_alnum(nx)) {
      out.push_back('\\');
      out.push_back(nx);
    } else if (nx != '\n') {
      out.push_back(nx);
    }
    ++i;
  }
  return out;
}

// Splits on white space without consulting IFS; a text of blanks alone gives an empty vector.
std::vector<ShellWord> split_fields(std::string_view t) {
  std::vector<ShellWord> out;
  for (auto& piece : text::split_unicode_ws(t)) out.push_back(ShellWord::literal(std::move(piece)));
  return out;
}

// Plain words pass unchanged. Others are wrapped in single quotes, with a quote inside written as
// `'\''`, so `it's` becomes `'it'\''s'`. The empty text gives `''`, or it would vanish as an
// argument.
std::string quote_word(std::string_view t) {
  const bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return common::ascii::is_alnum(c) ||
           std::string_view("._/:=@-+,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(t);
  std::string out = "'";
  for (char c : t) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace dorv::shell_ast::bash
