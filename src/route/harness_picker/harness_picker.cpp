#include "route/harness_picker/harness_picker.hpp"
#include "common/error.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/log.hpp"

namespace dorv::harness_picker {
namespace {

std::uint64_t seconds_left(const HarnessPickerState& s, std::chrono::milliseconds elapsed) {
  auto left = s.countdown > elapsed ? (s.countdown - elapsed).count() : 0;
  return static_cast<std::uint64_t>((left + 999) / 1000);
}

}  // namespace

std::string_view harness_label(HarnessKind h) {
  switch (h) {
    case HarnessKind::Codex:
      return "Codex CLI";
    case HarnessKind::DeepSeek:
      return "DeepSeek Harness";
    case HarnessKind::OpenCode:
      return "OpenCode";
    case HarnessKind::Antigravity:
      return "Antigravity (agy)";
    case HarnessKind::Claude:
      break;
  }
  return "Claude Code";
}

HarnessPickerState new_picker_state(std::vector<HarnessKind> harnesses,
                                    std::optional<HarnessKind> preferred,
                                    std::chrono::milliseconds countdown) {
  if (harnesses.size() < 2) {
    common::log::error("picker requires at least two harnesses");
    std::abort();
  }
  HarnessPickerState s;
  s.harnesses = std::move(harnesses);
  s.countdown = countdown;
  if (preferred)
    if (auto it = std::find(s.harnesses.begin(), s.harnesses.end(), *preferred);
        it != s.harnesses.end())
      s.highlighted = static_cast<std::size_t>(it - s.harnesses.begin());
  s.shown_seconds = seconds_left(s, std::chrono::milliseconds(0));
  return s;
}

selector::SelectorView render_view(const HarnessPickerState& s, std::chrono::milliseconds elapsed) {
  selector::SelectorView v;
  v.layout = selector::ViewLayout::table;
  v.spacer = true;
  v.title = "Select an agent harness";
  v.intro = {s.countdown_running ? "Auto-launching in " + std::to_string(seconds_left(s, elapsed)) +
                                       "s  |  Up/Down choose, Enter launch"
                                 : "Up/Down choose, Enter launch, Esc cancel"};
  for (std::size_t i = 0; i < s.harnesses.size(); ++i)
    v.rows.push_back(selector::SelectorRow{
        i == s.highlighted ? "[x]" : "[ ]", std::string(harness_label(s.harnesses[i])),
        selector::RowExtraNone{}, false, false, i == s.highlighted});
  v.footer = {"Last choice is remembered"};
  return v;
}

Tick tick(HarnessPickerState& s, std::chrono::milliseconds elapsed) {
  if (!s.countdown_running) return Nothing{};
  if (elapsed >= s.countdown) return StartNow{s.harnesses[s.highlighted]};
  auto n = seconds_left(s, elapsed);
  if (n == s.shown_seconds) return Nothing{};
  s.shown_seconds = n;
  return Redraw{};
}

PickResult run_picker(int in, int out, HarnessPickerState& s) {
  using namespace selector;
  auto raw = RawMode::enable(in);
  if (!raw) return std::unexpected(raw.error());
  if (auto w = write_all(out, kHideCursor); !w) {
    raw->restore();
    return std::unexpected(w.error());
  }
  auto loop = [&]() -> PickResult {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    };
    if (auto d = drain_pending_input(in); !d) return std::unexpected(d.error());
    std::size_t drawn = 0;
    auto draw = [&]() -> common::Result<void, common::IoError> {
      auto r = selector::render_view(render_view(s, elapsed()), terminal_columns(out),
                                     terminal_rows(out));
      drawn = r.rows;
      return write_all(out, r.text);
    };
    auto erase = [&]() -> common::Result<void, common::IoError> {
      if (drawn == 0) return {};
      return write_all(out, erase_previous(drawn));
    };
    if (auto d = draw(); !d) return std::unexpected(d.error());
    for (;;) {
      auto key = read_key_event(
          in, s.countdown_running ? std::optional(std::chrono::milliseconds(100)) : std::nullopt);
      if (!key) return std::unexpected(key.error());
      bool redraw = false;
      switch (key->kind) {
        case KeyKind::Timeout: {
          auto t = tick(s, elapsed());
          if (auto* go = std::get_if<StartNow>(&t)) {
            if (auto e = erase(); !e) return std::unexpected(e.error());
            return go->harness;
          }
          redraw = std::holds_alternative<Redraw>(t);
          break;
        }
        case KeyKind::Up:
          s.countdown_running = false;
          if (s.highlighted > 0) --s.highlighted;
          redraw = true;
          break;
        case KeyKind::Down:
          s.countdown_running = false;
          if (s.highlighted + 1 < s.harnesses.size()) ++s.highlighted;
          redraw = true;
          break;
        case KeyKind::Enter:
          if (auto e = erase(); !e) return std::unexpected(e.error());
          return s.harnesses[s.highlighted];
        case KeyKind::Esc:
          if (auto e = erase(); !e) return std::unexpected(e.error());
          return Cancelled{};
        case KeyKind::Interrupt:
          (void)erase();
          return std::unexpected(selection_cancelled());
        default:
          break;
      }
      if (redraw) {
        if (auto e = erase(); !e) return std::unexpected(e.error());
        if (auto d = draw(); !d) return std::unexpected(d.error());
      }
    }
  };
  auto result = loop();
  auto shown = write_all(out, kShowCursor);
  raw->restore();
  if (result && !shown) return std::unexpected(shown.error());
  return result;
}

PickResult pick_harness(int in, int out, std::vector<HarnessKind> harnesses,
                        std::optional<HarnessKind> preferred) {
  auto state = new_picker_state(std::move(harnesses), preferred, std::chrono::milliseconds(3000));
  auto r = run_picker(in, out, state);
  if (!r && r.error().interrupted()) return Cancelled{};
  return r;
}

}  // namespace dorv::harness_picker
