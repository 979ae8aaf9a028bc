#include "settings/preference/choice.hpp"

#include <cstdlib>

#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/settings/names.hpp"
#include "settings/settings/file.hpp"

namespace dorv::preference {

ChoicePrompt launch_scope_prompt() {
  return ChoicePrompt{{{"Session only", "this launch", kScopeSessionOnly},
                       {"Globally", "remember launch preferences", kScopeGlobal}},
                      0,
                      kScopeSessionOnly};
}

std::vector<selector::ListEntry> option_entries(const ChoicePrompt& prompt) {
  std::vector<selector::ListEntry> out;
  auto chosen = prompt.options.at(prompt.cursor).value;
  for (const auto& o : prompt.options) {
    bool on = o.value == chosen;
    out.push_back(
        {on, on ? "[x]" : "[ ]", o.label, o.description, selector::DescriptionPlacement::column});
  }
  return out;
}

selector::ListView launch_scope_view(const ChoicePrompt& prompt) {
  selector::ListView v;
  v.title = "Launch setup scope";
  v.hints = {"Up/Down move, Enter select, Esc session-only"};
  v.entries = option_entries(prompt);
  return v;
}

std::uint8_t next_choice(const std::vector<ChoiceOption>& options, std::uint8_t current) {
  if (options.empty()) {
    common::log::error("choice selector requires an option");
    std::abort();
  }
  std::size_t i = 0;
  for (std::size_t k = 0; k < options.size(); ++k)
    if (options[k].value == current) {
      i = k;
      break;
    }
  return options[(i + 1) % options.size()].value;
}

common::Result<std::uint8_t, common::IoError> prompt_launch_preference(int in, int out,
                                                                       ChoicePrompt& prompt) {
  using selector::KeyKind;
  auto raw = selector::RawMode::enable(in);
  if (!raw) return std::unexpected(raw.error());
  if (auto w = selector::write_all(out, selector::kHideCursor); !w)
    return std::unexpected(w.error());
  common::Result<std::uint8_t, common::IoError> result =
      std::unexpected(selector::selection_cancelled());
  auto run = [&]() -> common::Result<std::uint8_t, common::IoError> {
    if (auto d = selector::drain_pending_input(in); !d) return std::unexpected(d.error());
    auto drawn =
        selector::write_rendered_list(out, launch_scope_view(prompt), selector::terminal_rows(out),
                                      selector::terminal_columns(out));
    if (!drawn) return std::unexpected(drawn.error());
    std::size_t lines = *drawn;
    for (;;) {
      auto key = selector::read_key_event(in);
      if (!key) return std::unexpected(key.error());
      switch (key->kind) {
        case KeyKind::Up:
        case KeyKind::Down: {
          if (key->kind == KeyKind::Up && prompt.cursor > 0) --prompt.cursor;
          if (key->kind == KeyKind::Down && prompt.cursor + 1 < prompt.options.size())
            ++prompt.cursor;
          if (auto w = selector::write_all(out, selector::erase_previous(lines)); !w)
            return std::unexpected(w.error());
          auto again = selector::write_rendered_list(out, launch_scope_view(prompt),
                                                     selector::terminal_rows(out),
                                                     selector::terminal_columns(out));
          if (!again) return std::unexpected(again.error());
          lines = *again;
          break;
        }
        case KeyKind::Enter:
          if (auto w = selector::write_all(out, "\r\n"); !w) return std::unexpected(w.error());
          return prompt.options[prompt.cursor].value;
        case KeyKind::Esc:
          if (auto w = selector::write_all(out, "\r\n"); !w) return std::unexpected(w.error());
          return prompt.escape_value;
        case KeyKind::Interrupt:
          (void)selector::write_all(out, "\r\n");
          return std::unexpected(selector::selection_cancelled());
        default:
          break;  // space, other characters and time-outs change nothing
      }
    }
  };
  result = run();
  auto shown = selector::write_all(out, selector::kShowCursor);
  raw->restore();
  if (result && !shown) return std::unexpected(shown.error());
  return result;
}

bool parse_yes_no_answer(std::string_view line, bool default_is_no) {
  auto t = common::utf8::trim_white_space(line);
  if (t.empty()) return !default_is_no;
  auto low = common::ascii::lower(t);
  return low == "y" || low == "yes";
}

}  // namespace dorv::preference
