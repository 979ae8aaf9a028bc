#include "shell/shell_ast/cmd.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "shell/shell_ast/command_words.hpp"
#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::shell_ast::cmd {

namespace {

constexpr std::uint8_t kLiteral = kNoDynamicYet;

struct Piece {
  std::string text;
  std::uint8_t kind = kLiteral;
};

struct TaggedChar {
  std::string_view bytes;
  std::uint8_t kind = kLiteral;
};

struct Segment {
  std::vector<ShellWord> words;
  std::vector<ShellRedirect> redirects;
  bool piped = false;
};

std::vector<Piece> expand_percent(std::string_view line, const ShellEnv& env) {
  std::vector<Piece> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t p1 = line.find('%', pos);
    if (p1 == std::string_view::npos) {
      out.push_back({std::string(line.substr(pos)), kLiteral});
      return out;
    }
    const std::size_t p2 = line.find('%', p1 + 1);
    if (p2 == std::string_view::npos) {
      out.push_back({std::string(line.substr(pos)), kLiteral});
      return out;
    }
    const std::string_view name = line.substr(p1 + 1, p2 - p1 - 1);
    if (name.empty() || name.find_first_of(" \"") != std::string_view::npos) {
      out.push_back({std::string(line.substr(pos, p1 + 1 - pos)), kLiteral});
      pos = p1 + 1;
      continue;
    }
    out.push_back({std::string(line.substr(pos, p1 - pos)), kLiteral});
    const std::string ref(line.substr(p1, p2 - p1 + 1));
    if (const ShellWord* v = env.lookup(name)) {
      if (v->is_literal()) {
        out.push_back({v->text, kLiteral});
      } else {
        out.push_back({ref, static_cast<std::uint8_t>(v->reason)});
      }
    } else {
      out.push_back({ref, static_cast<std::uint8_t>(DynamicReason::UnknownVariable)});
    }
    pos = p2 + 1;
  }
}

std::size_t utf8_len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

std::vector<TaggedChar> tagged_chars(const std::vector<Piece>& pieces) {
  std::vector<TaggedChar> out;
  for (const auto& p : pieces) {
    const std::string_view t = p.text;
    for (std::size_t i = 0; i < t.size();) {
      const std::size_t len = std::min(utf8_len(static_cast<unsigned char>(t[i])), t.size() - i);
      out.push_back({t.substr(i, len), p.kind});
      i += len;
    }
  }
  return out;
}

struct Tokeniser {
  std::string word;
  bool started = false;
  std::uint8_t reason = kLiteral;
  std::optional<std::string> pending;
  bool in_quotes = false;
  std::size_t parens = 0;
  Segment seg;
  std::vector<Segment> segments;

  void append(std::string_view bytes, std::uint8_t kind) {
    word += bytes;
    started = true;
    if (reason == kLiteral && kind != kLiteral) reason = kind;
  }
  void reset_word() {
    word.clear();
    started = false;
    reason = kLiteral;
  }
  void end_word() {
    if (!started) return;
    ShellWord w = reason == kLiteral
                      ? ShellWord::literal(std::move(word))
                      : ShellWord::dynamic(std::move(word), static_cast<DynamicReason>(reason));
    if (pending) {
      seg.redirects.push_back({std::move(*pending), std::move(w)});
      pending.reset();
    } else {
      seg.words.push_back(std::move(w));
    }
    reset_word();
  }
  void end_segment(bool piped) {
    seg.piped = piped;
    segments.push_back(std::move(seg));
    seg = Segment{};
  }
};

bool is_space(std::string_view bytes) {
  return common::utf8::white_space_len(bytes, 0) == bytes.size();
}

void analyze_segment(Segment seg, ShellEnv& env, const WalkContext& ctx, ShellCommandBuilder& out);

void apply_set(const std::vector<ShellWord>& args, ShellEnv& env, ShellCommandBuilder& out) {
  std::size_t first = 0;
  bool unknown = false;
  if (!args.empty() && args[0].is_literal() &&
      (common::ascii::iequals(args[0].text, "/a") || common::ascii::iequals(args[0].text, "/p"))) {
    unknown = true;
    first = 1;
    if (args.size() == 1) return;
  }
  std::string joined;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) joined.push_back(' ');
    joined += args[i].text;
  }
  const auto eq = joined.find('=');
  if (eq == std::string::npos) return;
  const std::string name = joined.substr(0, eq);
  if (unknown || args[first].is_dynamic()) {
    env.set(name, ShellWord::dynamic("$" + name, DynamicReason::UnknownValue), ExportMode::Keep);
  } else {
    env.set(name, ShellWord::literal(joined.substr(eq + 1)), ExportMode::Yes);
  }
  out.note_modified_variable(name);
}

void analyze_segment(Segment seg, ShellEnv& env, const WalkContext& ctx, ShellCommandBuilder& out) {
  std::optional<std::string> name;
  if (!seg.words.empty() && seg.words[0].is_literal()) {
    name = command_words::unquoted_basename_lower(seg.words[0].text);
  }
  if (name && *name == "for") {
    for (std::size_t i = 0; i < seg.words.size(); ++i) {
      const ShellWord& w = seg.words[i];
      if (w.is_literal() && common::ascii::iequals(w.text, "do")) {
        Segment body;
        body.words.assign(seg.words.begin() + static_cast<long>(i) + 1, seg.words.end());
        body.redirects = std::move(seg.redirects);
        out.push_construct(ctx, ShellConstruct::keyword_of("for"));
        out.push_loop_kind(LoopKind::ForEach);
        WalkContext c = ctx;
        c.loop_kind = LoopKind::ForEach;
        analyze_segment(std::move(body), env, c, out);
        return;
      }
    }
  }
  CommandParts parts;
  for (std::size_t i = 0; i < seg.words.size(); ++i) {
    if (i > 0) parts.text.push_back(' ');
    parts.text += seg.words[i].text;
    parts.word_sources.push_back(seg.words[i].text);
  }
  parts.words = seg.words;
  parts.redirects = std::move(seg.redirects);
  if (!out.push_command(std::move(parts), env, ctx) || !name) return;
  std::vector<ShellWord> args;
  for (std::size_t i = 1; i < seg.words.size(); ++i) {
    const ShellWord& w = seg.words[i];
    if (w.is_literal() && common::ascii::iequals(w.text, "/d")) continue;
    args.push_back(w);
  }
  if ((*name == "cd" || *name == "chdir") && args.empty()) return;
  if (*name == "set") {
    if (!args.empty()) apply_set(args, env, out);
    return;
  }
  if (command_words::apply_dir_change_builtin(ShellDialect::Cmd, *name, args, env)) return;
  words::analyze_inner_commands(seg.words, env, ctx, out);
}

void analyze_pipeline(std::vector<Segment> segs, ShellEnv& env, const WalkContext& ctx,
                      ShellCommandBuilder& out) {
  if (segs.empty()) return;
  if (segs.size() == 1) {
    analyze_segment(std::move(segs[0]), env, ctx, out);
    return;
  }
  const std::uint64_t id = out.next_pipeline_id();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    ShellEnv copy = env.clone();
    WalkContext c = ctx;
    c.pipeline = PipelinePosition{id, i, segs.size()};
    analyze_segment(std::move(segs[i]), copy, c, out);
  }
}

void analyze_line(std::string_view line, ShellEnv& env, const WalkContext& ctx,
                  ShellCommandBuilder& out) {
  const auto pieces = expand_percent(line, env);
  const auto chars = tagged_chars(pieces);
  Tokeniser t;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const TaggedChar& ch = chars[i];
    const std::string_view b = ch.bytes;
    const char c = b.size() == 1 ? b[0] : '\0';
    if (t.in_quotes) {
      if (c == '"') {
        t.in_quotes = false;
        t.started = true;
      } else {
        t.append(b, ch.kind);
      }
      continue;
    }
    const char next =
        i + 1 < chars.size() && chars[i + 1].bytes.size() == 1 ? chars[i + 1].bytes[0] : '\0';
    if (c == '"') {
      t.in_quotes = true;
      t.started = true;
    } else if (is_space(b)) {
      t.end_word();
    } else if (c == '^') {
      if (i + 1 < chars.size()) {
        const TaggedChar& esc = chars[++i];
        t.append(esc.bytes, esc.kind != kLiteral ? esc.kind : ch.kind);
      }
    } else if ((c == '&' || c == '|') && next == c) {
      t.end_word();
      t.end_segment(false);
      ++i;
    } else if (c == '&') {
      t.end_word();
      t.end_segment(false);
    } else if (c == '|') {
      t.end_word();
      t.end_segment(true);
    } else if (c == '(' || c == ')') {
      if (c == '(') ++t.parens;
      t.end_word();
      t.end_segment(false);
    } else if (c == '<' || c == '>') {
      std::string op;
      if (t.started && text::all_ascii_digits(t.word)) {
        op = t.word;
        t.reset_word();
      } else {
        t.end_word();
      }
      op.push_back(c);
      if (next == c) {
        op.push_back(c);
        ++i;
      }
      const char after =
          i + 1 < chars.size() && chars[i + 1].bytes.size() == 1 ? chars[i + 1].bytes[0] : '\0';
      if (after == '&') {
        op.push_back('&');
        ++i;
        while (i + 1 < chars.size() && chars[i + 1].bytes.size() == 1 &&
               common::ascii::is_digit(chars[i + 1].bytes[0])) {
          op.push_back(chars[++i].bytes[0]);
        }
        std::string target = op.substr(op.rfind('&') + 1);
        t.seg.redirects.push_back({op, ShellWord::literal(std::move(target))});
      } else {
        t.pending = std::move(op);
      }
    } else {
      t.append(b, ch.kind);
    }
  }
  t.end_word();
  t.end_segment(false);
  WalkContext line_ctx = ctx;
  if (t.in_quotes) {
    out.set_parse_error();
    out.set_quote_error(QuoteError::UnclosedDoubleQuote);
    line_ctx.in_error = true;
  }
  for (std::size_t i = 0; i < t.parens; ++i) {
    out.push_construct(ctx, ShellConstruct::of(ConstructKind::Subshell));
  }

  std::vector<Segment> pipe;
  for (auto& seg : t.segments) {
    auto& w = seg.words;
    if (!w.empty() && w[0].is_literal() && !w[0].text.empty() && w[0].text[0] == '@') {
      if (w[0].text == "@") {
        w.erase(w.begin());
      } else {
        w[0].text.erase(0, 1);
      }
    }
    while (!w.empty() && w[0].is_literal() && common::ascii::iequals(w[0].text, "call")) {
      w.erase(w.begin());
    }
    if (w.empty()) continue;
    const bool piped = seg.piped;
    pipe.push_back(std::move(seg));
    if (!piped) {
      analyze_pipeline(std::move(pipe), env, line_ctx, out);
      pipe.clear();
    }
  }
  analyze_pipeline(std::move(pipe), env, line_ctx, out);
}

}  // namespace

void analyze_cmd(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                 ShellCommandBuilder& out) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (!common::utf8::trim_white_space(line).empty()) analyze_line(line, env, ctx, out);
    pos = end + 1;
  }
}

}  // namespace dorv::shell_ast::cmd
