#pragma once
// The desktop approval window of a settings change: Dear ImGui on GLFW with OpenGL. Only the
// person at the desktop can answer it; nothing in the environment or the terminal stands in.
#include <functional>
#include <optional>
#include <string>

#include "settings/settings_change/approval_view.hpp"
#include "settings/settings_change/change.hpp"

namespace dorv::settings_change::gui {

inline constexpr const char* kWindowTitle = "dorv settings approval";
inline constexpr int kWindowWidth = 680;
inline constexpr int kWindowHeight = 520;
// The module holding the window, loaded from beside the executable when first needed.
inline constexpr const char* kModuleFileName = "dorv-gui.so";

// Approved, declined (Cancel, Escape, closed, timed out), or unavailable (no window could be made).
Decision ask_approval_in_window(const ApprovalView& view);

struct WindowHooks {
  // Called after each frame is drawn, with the frame number (from 0).
  std::function<void(int frame)> after_frame;
};
Decision ask_approval_in_window(const ApprovalView& view, const WindowHooks& hooks);

// The frame's decision from the button row: Cancel and Escape win over an approve click.
std::optional<Decision> frame_decision(bool cancel_clicked, bool escape_pressed,
                                       bool approve_clicked);

// Texts of the panel, by request kind.
const char* heading_text(bool roots_change);
const char* approve_text(bool roots_change);
// A value as shown: pretty JSON, or "<missing>".
std::string value_text(const std::optional<Document>& value);

// The masked credential window of the same module: the typed value in `answer`.
enum class SecretReply : std::uint8_t { answered, cancelled, unavailable };
SecretReply ask_secret_in_window(const std::string& title, const std::string& prompt,
                                 std::chrono::seconds limit, std::string& answer);

// Inside an open window (from after_frame): writes the current OpenGL framebuffer as a binary PPM
// (for screenshots in tests and reports).
bool save_framebuffer_ppm(const std::string& path);

}  // namespace dorv::settings_change::gui
