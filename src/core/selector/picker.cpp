#include "core/selector/picker.hpp"
#include "common/error.hpp"

#include <algorithm>
#include <limits>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/unicode_class.hpp"

namespace dorv::selector {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;

struct Span {
  std::string text;
  SpanStyle style = SpanStyle::plain;
};
using Line = std::vector<Span>;

// Every character below U+0020 and from U+007F to U+009F goes: no escape sequence smuggled into a
// label reaches the terminal.
std::string sanitize(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto cp = common::utf8::decode(s, at);
    if (!cp) {
      ++i;
      continue;
    }
    if (!(*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F))) out.append(s.substr(i, at - i));
    i = at;
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(sanitize(s.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::size_t line_width(const Line& l) {
  std::size_t w = 0;
  for (const auto& s : l) w += display_width(s.text);
  return w;
}

std::string line_text(const Line& l, bool colour) {
  std::string out;
  for (const auto& s : l) {
    if (colour && s.style != SpanStyle::plain && !s.text.empty()) {
      out += s.style == SpanStyle::bold ? "\x1b[1m" : "\x1b[32m";
      out += s.text;
      out += "\x1b[0m";
    } else {
      out += s.text;
    }
  }
  return out;
}

Line plain(std::string text) {
  return Line{Span{std::move(text)}};
}

using unicode_class::cell_chars;

struct Block {
  std::vector<Line> lines;
};

std::size_t rows_of(const Line& l, std::size_t columns) {
  if (columns == 0) return 1;
  std::size_t w = line_width(l);
  return std::max<std::size_t>(1, (w + columns - 1) / columns);
}

void add_wrapped(std::vector<Line>& out, std::string_view text, std::size_t width,
                 std::string_view indent, SpanStyle style = SpanStyle::plain) {
  for (const auto& part : split_lines(text))
    for (auto& piece : wrap_words(part, width))
      out.push_back({Span{std::string(indent)}, Span{piece, style}});
}

void render_details(std::vector<Line>& out, const std::vector<DetailEntry>& details, std::size_t B,
                    bool unicode) {
  const std::size_t para = B >= kUnlimited ? kUnlimited : (B > 2 ? B - 2 : 1);
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (std::holds_alternative<DetailBlank>(details[i])) {
      out.push_back({});
      continue;
    }
    if (const auto* p = std::get_if<DetailParagraph>(&details[i])) {
      add_wrapped(out, p->text, para, "  ", p->style);
      continue;
    }
    std::size_t g = 0;
    for (std::size_t j = i; j < details.size(); ++j) {
      const auto* f = std::get_if<DetailField>(&details[j]);
      if (!f) break;
      g = std::max(g, display_width(sanitize(f->key)));
    }
    for (; i < details.size(); ++i) {
      const auto* f = std::get_if<DetailField>(&details[i]);
      if (!f) {
        --i;
        break;
      }
      const bool stacked =
          f->value_kind == ValueKind::below || (B < kUnlimited && (B < g + 4 || B - g - 4 < 16));
      const std::size_t budget = B >= kUnlimited ? kUnlimited
                                 : stacked       ? std::max<std::size_t>(B > 4 ? B - 4 : 0, 1)
                                                 : B - g - 4;
      std::vector<std::string> values;
      if (f->value_kind == ValueKind::path) {
        values.push_back(shorten_path_middle(sanitize(f->value), budget, unicode));
      } else {
        for (const auto& part : split_lines(f->value))
          for (auto& piece : wrap_words(part, budget)) values.push_back(piece);
      }
      std::string key = sanitize(f->key);
      if (stacked) {
        out.push_back(key.empty() ? Line{} : plain("  " + key));
        for (auto& v : values) out.push_back({Span{"    "}, Span{v, f->value_style}});
      } else {
        for (std::size_t k = 0; k < values.size(); ++k) {
          std::string lead = k == 0 ? "  " + key + std::string(g + 2 - display_width(key), ' ')
                                    : std::string(g + 4, ' ');
          out.push_back({Span{lead}, Span{values[k], f->value_style}});
        }
      }
    }
  }
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (const auto& c : cell_chars(text)) w += c.cells;
  return w;
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> out;
  std::string cur;
  std::size_t cur_w = 0;
  bool have = false;
  auto flush = [&] {
    if (have) out.push_back(cur);
    cur.clear();
    cur_w = 0;
    have = false;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    auto sp = text.find(' ', start);
    std::string_view word = text.substr(start, sp == std::string_view::npos ? sp : sp - start);
    start = sp == std::string_view::npos ? text.size() + 1 : sp + 1;
    if (word.empty()) continue;
    std::size_t w = display_width(word);
    if (have && cur_w + 1 + w <= width) {
      cur += ' ';
      cur += word;
      cur_w += 1 + w;
      continue;
    }
    flush();
    if (w <= width) {
      cur = std::string(word);
      cur_w = w;
      have = true;
      continue;
    }
    // A word wider than the line is cut, preferably after a separator.
    auto chars = cell_chars(word);
    std::size_t i = 0;
    while (i < chars.size()) {
      std::size_t taken = 0, pw = 0, cut = 0;
      for (std::size_t k = i; k < chars.size(); ++k) {
        if (pw + chars[k].cells > width && taken > 0) break;
        pw += chars[k].cells;
        ++taken;
        const std::string_view ch = chars[k].bytes;
        if (ch == "," || ch == "/" || ch == ";" || ch == "\\") cut = taken;
      }
      if (cut > 0 && i + taken < chars.size()) taken = cut;
      std::string piece;
      std::size_t piece_w = 0;
      for (std::size_t k = i; k < i + taken; ++k) {
        piece += chars[k].bytes;
        piece_w += chars[k].cells;
      }
      i += taken;
      if (i < chars.size()) {
        out.push_back(piece);
      } else {
        cur = piece;
        cur_w = piece_w;
        have = true;
      }
    }
  }
  flush();
  if (out.empty()) out.emplace_back();
  return out;
}

std::string shorten_path_middle(std::string_view value, std::size_t budget, bool unicode) {
  if (display_width(value) <= budget) return std::string(value);
  const std::string e = unicode ? "\xE2\x80\xA6" : "...";
  const std::size_t ew = unicode ? 1 : 3;
  const std::size_t a = budget > ew ? budget - ew : 0;
  auto chars = cell_chars(value);
  std::size_t head_n = 0, head_w = 0;
  while (head_n < chars.size() && head_w + chars[head_n].cells <= a / 3)
    head_w += chars[head_n++].cells;
  for (std::size_t k = head_n; k-- > 1;)
    if (chars[k].bytes == "/" || chars[k].bytes == "\\") {
      head_n = k + 1;
      break;
    }
  head_w = 0;
  for (std::size_t k = 0; k < head_n; ++k) head_w += chars[k].cells;
  std::size_t tail_start = chars.size(), tail_w = 0;
  while (tail_start > head_n && tail_w + chars[tail_start - 1].cells <= a - std::min(a, head_w))
    tail_w += chars[--tail_start].cells;
  for (std::size_t k = tail_start; k + 1 < chars.size(); ++k)
    if (chars[k].bytes == "/" || chars[k].bytes == "\\") {
      tail_start = k;
      break;
    }
  std::string out;
  for (std::size_t k = 0; k < head_n; ++k) out += chars[k].bytes;
  out += e;
  for (std::size_t k = tail_start; k < chars.size(); ++k) out += chars[k].bytes;
  return out;
}

Rendered render_view(const SelectorView& view, std::uint16_t columns, std::uint16_t rows) {
  const std::size_t W = columns;
  const std::size_t B = W == 0 ? kUnlimited : W == 1 ? 1 : W - 1;
  const std::size_t text_w = W == 0 ? kUnlimited : std::max<std::size_t>(B > 2 ? B - 2 : 0, 1);
  const bool table = view.layout == ViewLayout::table;
  const bool colour = view.layout == ViewLayout::list_colour;
  std::vector<Line> header, footer;
  std::vector<Block> blocks;

  if (table) {
    header.push_back(plain(sanitize(view.title)));
    for (const auto& t : view.intro) header.push_back(plain("  " + sanitize(t)));
    if (view.spacer) header.push_back({});
    std::size_t c = 0;
    for (const auto& r : view.rows)
      if (std::holds_alternative<RowExtraValue>(r.extra) ||
          std::holds_alternative<RowExtraNote>(r.extra))
        c = std::max(c, display_width(sanitize(r.label)));
    c += 3;
    bool first_selected = false;
    for (const auto& r : view.rows) {
      bool cursor = r.is_selected && !first_selected;
      first_selected = first_selected || r.is_selected;
      std::string label = sanitize(r.label);
      std::string line = std::string(cursor ? ">" : " ") + " " + sanitize(r.key) + " " + label;
      Block b;
      if (const auto* v = std::get_if<RowExtraValue>(&r.extra)) {
        line += std::string(c > display_width(label) ? c - display_width(label) : 0, ' ') +
                sanitize(v->text);
        b.lines.push_back(plain(line));
      } else if (const auto* n = std::get_if<RowExtraNote>(&r.extra)) {
        line += std::string(c > display_width(label) ? c - display_width(label) : 0, ' ');
        if (r.is_current) line += "  <-- current";
        if (r.is_latest) line += "  <-- latest";
        line += "   " + sanitize(n->text);
        auto colour_marker = [&](std::string_view marker, std::string_view code) {
          std::string out, coloured = std::string("\x1b[") + std::string(code) + "m" +
                                      std::string(marker) + "\x1b[0m";
          std::size_t at = 0, hit;
          while ((hit = line.find(marker, at)) != std::string::npos) {
            out += line.substr(at, hit - at) + coloured;
            at = hit + marker.size();
          }
          line = out + line.substr(at);
        };
        if (r.is_current) colour_marker("<-- current", "33");
        if (r.is_latest) colour_marker("<-- latest", "32");
        b.lines.push_back(plain(line));
      } else {
        b.lines.push_back(plain(line));
        if (const auto* s = std::get_if<RowExtraSecondLine>(&r.extra))
          b.lines.push_back(plain("      " + sanitize(s->text)));
      }
      blocks.push_back(std::move(b));
    }
    for (const auto& t : view.footer) footer.push_back(plain(sanitize(t)));
  } else {
    header.push_back({});
    header.push_back(view.title.empty()
                         ? Line{}
                         : Line{Span{"  "}, Span{sanitize(view.title), SpanStyle::bold}});
    for (const auto& t : view.intro) add_wrapped(header, t, text_w, "  ");
    if (!view.details.empty()) {
      header.push_back({});
      render_details(header, view.details, B, view.unicode);
      header.push_back({});
    } else if (view.spacer) {
      header.push_back({});
    }
    const std::string glyph = view.unicode ? "\xE2\x9D\xAF" : ">";
    bool first_selected = false;
    for (const auto& r : view.rows) {
      bool cursor = r.is_selected && !first_selected;
      first_selected = first_selected || r.is_selected;
      Line l = cursor ? Line{Span{"  "}, Span{glyph + " " + sanitize(r.label), SpanStyle::bold}}
                      : plain("    " + sanitize(r.label));
      Block b;
      if (const auto* v = std::get_if<RowExtraValue>(&r.extra))
        l.push_back(Span{"  " + sanitize(v->text)});
      if (std::holds_alternative<RowExtraNote>(r.extra)) {
        if (r.is_latest) l.push_back(Span{"  (latest)"});
        if (r.is_current) l.push_back(Span{"  (this copy)"});
      }
      b.lines.push_back(std::move(l));
      if (const auto* s = std::get_if<RowExtraSecondLine>(&r.extra))
        b.lines.push_back(plain("      " + sanitize(s->text)));
      blocks.push_back(std::move(b));
    }
    if (!view.footer.empty()) {
      footer.push_back({});
      for (const auto& t : view.footer) add_wrapped(footer, t, text_w, "  ");
    }
  }

  // The scroll window around the highlighted row.
  std::size_t first = 0, last = blocks.size();
  std::vector<std::size_t> block_rows;
  for (const auto& b : blocks) {
    std::size_t n = 0;
    for (const auto& l : b.lines) n += rows_of(l, W);
    block_rows.push_back(n);
  }
  if (rows != 0 && !blocks.empty()) {
    std::size_t head = 0, foot = 0, all = 0;
    for (const auto& l : header) head += rows_of(l, W);
    for (const auto& l : footer) foot += rows_of(l, W);
    for (auto n : block_rows) all += n;
    std::size_t A = rows > 1 + head + foot ? rows - 1 - head - foot : 0;
    if (all > A) {
      std::size_t budget = A >= 2 ? A - 2 : 0;
      std::size_t sel = 0;
      for (std::size_t i = 0; i < view.rows.size(); ++i)
        if (view.rows[i].is_selected) {
          sel = i;
          break;
        }
      sel = std::min(sel, blocks.size() - 1);
      first = sel;
      last = sel + 1;
      std::size_t used = block_rows[sel];
      for (bool grew = true; grew;) {
        grew = false;
        if (last < blocks.size() && used + block_rows[last] <= budget) {
          used += block_rows[last++];
          grew = true;
        }
        if (first > 0 && used + block_rows[first - 1] <= budget) {
          used += block_rows[--first];
          grew = true;
        }
      }
    }
  }
  std::vector<Line> lines = header;
  const std::string indent = table ? "  " : "    ";
  if (first > 0) lines.push_back(plain(indent + "... " + std::to_string(first) + " more above"));
  for (std::size_t i = first; i < last; ++i)
    lines.insert(lines.end(), blocks[i].lines.begin(), blocks[i].lines.end());
  if (last < blocks.size())
    lines.push_back(plain(indent + "... " + std::to_string(blocks.size() - last) + " more below"));
  lines.insert(lines.end(), footer.begin(), footer.end());

  Rendered out;
  for (const auto& l : lines) {
    out.text += line_text(l, colour);
    out.text += "\r\n";
    out.rows += rows_of(l, W);
  }
  return out;
}

std::string render_details_plain(const std::vector<DetailEntry>& details, std::size_t width,
                                 bool unicode, bool colour) {
  std::vector<Line> lines;
  render_details(lines, details, width == 0 ? kUnlimited : width, unicode);
  std::string out;
  for (const auto& l : lines) out += line_text(l, colour) + "\n";
  return out;
}

common::Result<std::optional<std::size_t>, common::IoError> run_picker(int in, int out,
                                                                       const ViewBuilder& build,
                                                                       const KeyHandler& on_key) {
  auto raw = RawMode::enable(in);
  if (!raw) return std::unexpected(raw.error());
  if (auto w = write_all(out, kHideCursor); !w) return std::unexpected(w.error());
  auto loop = [&]() -> common::Result<std::optional<std::size_t>, common::IoError> {
    if (auto d = drain_pending_input(in); !d) return std::unexpected(d.error());
    const auto start = std::chrono::steady_clock::now();
    auto draw = [&]() -> common::Result<std::size_t, common::IoError> {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      auto r = render_view(build(elapsed), terminal_columns(out), terminal_rows(out));
      if (auto w = write_all(out, r.text); !w) return std::unexpected(w.error());
      return r.rows;
    };
    auto n = draw();
    if (!n) return std::unexpected(n.error());
    for (;;) {
      auto key = read_key_event(in);
      if (!key) return std::unexpected(key.error());
      if (key->kind == KeyKind::Interrupt) {
        (void)write_all(out, "\r\n");
        return std::unexpected(selection_cancelled());
      }
      if (key->kind == KeyKind::Timeout) continue;
      auto answer = on_key(*key);
      if (std::holds_alternative<KeyIgnore>(answer)) continue;
      if (const auto* done = std::get_if<KeyDone>(&answer)) {
        if (auto w = write_all(out, "\r\n"); !w) return std::unexpected(w.error());
        return done->choice;
      }
      if (*n > 0)
        if (auto w = write_all(out, erase_previous(*n)); !w) return std::unexpected(w.error());
      n = draw();
      if (!n) return std::unexpected(n.error());
    }
  };
  auto result = loop();
  auto shown = write_all(out, kShowCursor);
  raw->restore();
  if (result && !shown) return std::unexpected(shown.error());
  return result;
}

TerminalStyle detect_terminal_style() {
  TerminalStyle s;
  const auto term = common::env::get("TERM").value_or("");
  s.colour = !common::env::get("NO_COLOR") && term != "dumb";
  s.unicode = common::env::get("WT_SESSION") || common::env::get("TERM_PROGRAM") ||
              (!term.empty() && term != "dumb" && term != "linux");
  return s;
}

SelectorView build_choice_view(const ChoicePromptSpec& spec, TerminalStyle style) {
  SelectorView v;
  v.title = spec.title;
  v.spacer = true;
  v.layout = style.colour ? ViewLayout::list_colour : ViewLayout::list_plain;
  v.unicode = style.unicode;
  for (std::size_t i = 0; i < spec.options.size(); ++i)
    v.rows.push_back(
        SelectorRow{"", spec.options[i], RowExtraNone{}, false, false, i == spec.highlighted});
  v.footer = {style.unicode
                  ? "\xE2\x86\x91/\xE2\x86\x93 move \xC2\xB7 Enter select \xC2\xB7 Esc cancel"
                  : "Up/Down move, Enter select, Esc cancel"};
  return v;
}

common::Result<std::optional<std::size_t>, common::IoError> prompt_choice(int in, int out,
                                                                          ChoicePromptSpec spec) {
  const TerminalStyle style = detect_terminal_style();
  return run_picker(
      in, out, [&](std::chrono::milliseconds) { return build_choice_view(spec, style); },
      [&](const SelectorKey& key) -> KeyAnswer {
        switch (key.kind) {
          case KeyKind::Up:
            if (spec.highlighted > 0) --spec.highlighted;
            return KeyRedraw{};
          case KeyKind::Down:
            if (spec.highlighted + 1 < spec.options.size()) ++spec.highlighted;
            return KeyRedraw{};
          case KeyKind::Enter:
            return KeyDone{spec.highlighted};
          case KeyKind::Esc:
            return KeyDone{std::nullopt};
          default:
            return KeyIgnore{};
        }
      });
}

}  // namespace dorv::selector
