#pragma once
// What the overlay must know of the agent's output stream that the shadow screen does not say:
// whether the stream stands between two sequences (a safe moment to draw), the origin mode and
// scroll region the cursor restore must honour, synchronized output, and one-shot notes that the
// screen was erased, reset or switched (images on it are gone).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::toast::compositor {

enum class ScanState : std::uint8_t {
  ground,
  escape,
  escape_intermediate,
  csi,
  osc,
  osc_escape,
  string,
  string_escape,
};

struct ScrollRegion {
  std::uint16_t top = 0, bottom = 0;  // 1-based, as the agent sent them
  friend bool operator==(const ScrollRegion&, const ScrollRegion&) = default;
};

struct OutputModes {
  ScanState state = ScanState::ground;
  std::uint8_t utf8_pending = 0;  // continuation bytes still expected
  std::string csi;                // parameters and intermediates, at most 64 bytes
  std::optional<ScrollRegion> scroll_region;
  bool origin_mode = false;
  bool synchronized_output = false;
  // One-shot: set here, reset by the overlay once it has acted on them.
  bool screen_erased = false;
  bool terminal_reset = false;
  bool screen_switched = false;

  bool at_rest() const { return state == ScanState::ground && utf8_pending == 0; }
};

void scan_output_modes(OutputModes& modes, std::string_view chunk);

}  // namespace dorv::toast::compositor
