#pragma once
// The input side of the overlay's clickable targets: SGR mouse presses on the close box or the
// gear badge (and their releases) are taken out of the agent's input; every other byte passes on
// unchanged. Only works while the agent itself has SGR mouse reporting on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toast/compositor/rect.hpp"

namespace dorv::toast::mouse {

struct MouseFilterState {
  std::string pending;  // the unfinished tail of the last input
  bool swallow_release = false;
};

enum class Hover : std::uint8_t { outside = 0, over = 1, unknown = 2 };

struct MouseFilterResult {
  std::string bytes;
  bool close_clicked = false;
  bool badge_clicked = false;
  Hover hover = Hover::unknown;
};

MouseFilterResult filter_toast_mouse_events(MouseFilterState& state, std::string_view input,
                                            const std::optional<Rect>& close,
                                            const std::optional<Rect>& panel, bool hover_armed,
                                            const std::optional<Rect>& badge);

}  // namespace dorv::toast::mouse
