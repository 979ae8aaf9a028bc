#pragma once
// What the overlay must know of the agent's output stream that the shadow screen does not say:
// whether the stream stands between two sequences (a safe moment to draw), the origin mode and
// scroll region the cursor restore must honour, synchronized output, and one-shot notes that the
// screen was erased, reset or switched (images on it are gone).
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::toast::compositor {

enum class TrackerState : std::uint8_t {
  ground,
  escape,
  escape_intermediate,
  control_sequence,
  os_command,
  os_command_escape,
  control_string,
  control_string_escape,
};

class ModeTracker {
 public:
  void feed(std::string_view bytes);
  // The escape state's transition; also the way back in after an aborted string terminator.
  void on_escape_follower(unsigned char byte);

  bool at_rest() const { return state == TrackerState::ground && utf8_pending == 0; }

  std::string params;  // of the current control sequence, at most 64 bytes
  bool scroll_region = false;
  std::uint16_t scroll_top = 0, scroll_bottom = 0;  // 1-based, as the agent sent them
  bool synchronized_output = false;
  bool origin_mode = false;
  // One-shot: set here, cleared by the overlay once it has acted on them.
  bool screen_erased = false;
  bool reset_seen = false;
  bool alternate_screen_seen = false;
  TrackerState state = TrackerState::ground;
  std::uint8_t utf8_pending = 0;  // continuation bytes still expected

 private:
  void dispatch(char final_byte);
};

}  // namespace dorv::toast::compositor
