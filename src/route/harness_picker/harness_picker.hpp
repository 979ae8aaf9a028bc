#pragma once
// When a plain launch finds several installed harnesses, the user picks one on the terminal; the
// highlighted one starts by itself after a three-second countdown that any move stops.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include "core/launch_plan/enums.hpp"
#include "core/selector/picker.hpp"

namespace dorv::harness_picker {

using launch_plan::HarnessKind;

std::string_view harness_label(HarnessKind h);

struct HarnessPickerState {
  std::vector<HarnessKind> harnesses;
  std::chrono::milliseconds countdown{3000};
  std::size_t highlighted = 0;
  std::uint64_t shown_seconds = 3;
  bool countdown_running = true;
};

// At least two harnesses; fewer is a caller defect and stops the program.
HarnessPickerState new_picker_state(std::vector<HarnessKind> harnesses,
                                    std::optional<HarnessKind> preferred,
                                    std::chrono::milliseconds countdown);
selector::SelectorView render_view(const HarnessPickerState& state,
                                   std::chrono::milliseconds elapsed);

struct StartNow {
  HarnessKind harness;
};
struct Redraw {};
struct Nothing {};
using Tick = std::variant<StartNow, Redraw, Nothing>;
Tick tick(HarnessPickerState& state, std::chrono::milliseconds elapsed);

struct Cancelled {};
using PickResult = common::Result<std::variant<HarnessKind, Cancelled>, common::IoError>;
PickResult run_picker(int in, int out, HarnessPickerState& state);
// Ctrl+C and Ctrl+D come back as Cancelled, like Esc.
PickResult pick_harness(int in, int out, std::vector<HarnessKind> harnesses,
                        std::optional<HarnessKind> preferred);

}  // namespace dorv::harness_picker
