#pragma once
// The inline picker several commands share: a view the caller builds for every frame, a renderer
// that lays it out for the terminal (colour, glyphs, wrapping by display width, a scroll window
// around the highlighted row), and a key loop that redraws in place until the caller's handler
// reports a choice. Drawn on standard error below the cursor; the last frame stays on screen.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include "core/selector/selector.hpp"

namespace dorv::selector {

enum class SpanStyle : std::uint8_t { plain = 0, bold = 1, green = 2 };
enum class ViewLayout : std::uint8_t { list_plain = 0, list_colour = 1, table = 2 };

struct RowExtraNone {};
struct RowExtraValue {
  std::string text;
};
struct RowExtraSecondLine {
  std::string text;
};
struct RowExtraNote {
  std::string text;
};
using RowExtra = std::variant<RowExtraNone, RowExtraValue, RowExtraSecondLine, RowExtraNote>;

struct SelectorRow {
  std::string key;
  std::string label;
  RowExtra extra;
  bool is_current = false;
  bool is_latest = false;
  bool is_selected = false;
};

enum class ValueKind : std::uint8_t { wrap = 0, path = 1, below = 2 };
struct DetailBlank {};
struct DetailParagraph {
  std::string text;
  SpanStyle style = SpanStyle::plain;
};
struct DetailField {
  std::string key;
  std::string value;
  ValueKind value_kind = ValueKind::wrap;
  SpanStyle value_style = SpanStyle::plain;
};
using DetailEntry = std::variant<DetailBlank, DetailParagraph, DetailField>;

struct SelectorView {
  std::string title;
  std::vector<std::string> intro;
  std::vector<SelectorRow> rows;
  std::vector<std::string> footer;
  std::vector<DetailEntry> details;
  ViewLayout layout = ViewLayout::list_plain;
  bool unicode = false;
  bool spacer = false;
};

struct Rendered {
  std::string text;  // lines joined by CR LF, each line ended
  std::size_t rows = 0;
};

// Columns of the text on a terminal (East Asian wide characters count two).
std::size_t display_width(std::string_view text);
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);
std::string shorten_path_middle(std::string_view value, std::size_t budget, bool unicode);

// `columns` and `rows` are 0 when the size cannot be read.
Rendered render_view(const SelectorView& view, std::uint16_t columns, std::uint16_t rows);
// The details block alone, with LF line ends, for printing outside a picker.
std::string render_details_plain(const std::vector<DetailEntry>& details, std::size_t width,
                                 bool unicode, bool colour);

// What the caller's key handler answers: ignore the key, redraw, or end with a choice (none for a
// cancel the caller chose, such as Esc).
struct KeyIgnore {};
struct KeyRedraw {};
struct KeyDone {
  std::optional<std::size_t> choice;
};
using KeyAnswer = std::variant<KeyIgnore, KeyRedraw, KeyDone>;

using ViewBuilder = std::function<SelectorView(std::chrono::milliseconds elapsed)>;
using KeyHandler = std::function<KeyAnswer(const SelectorKey& key)>;

// The key loop on the terminal `in` (keys) and `out` (drawing). Ctrl+C and Ctrl+D fail with the
// interrupted error "selection cancelled".
common::Result<std::optional<std::size_t>, common::IoError> run_picker(int in, int out,
                                                                       const ViewBuilder& build,
                                                                       const KeyHandler& on_key);

// Colour and Unicode glyphs of the terminal, from NO_COLOR, TERM, WT_SESSION and TERM_PROGRAM.
struct TerminalStyle {
  bool colour = false;
  bool unicode = false;
};
TerminalStyle detect_terminal_style();

// --- the choice prompt ----------------------------------------------------------------------
struct ChoicePromptSpec {
  std::string title;
  std::vector<std::string> options;
  std::size_t highlighted = 0;
};
SelectorView build_choice_view(const ChoicePromptSpec& spec, TerminalStyle style);
// The chosen index, none on Esc, or the terminal's error ("selection cancelled" on Ctrl+C/D).
common::Result<std::optional<std::size_t>, common::IoError> prompt_choice(int in, int out,
                                                                          ChoicePromptSpec spec);

}  // namespace dorv::selector
