#pragma once
// Frame by frame, how the launch's toasts appear over the agent's screen: a kitty image, one row
// of text cells, the window title, the status file, or nothing. It never owns the terminal: it
// returns bytes the overlay render thread writes between chunks of the agent's output, each
// drawing wrapped so the agent finds its cursor, pen and modes as it left them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toast/compositor/mode_tracker.hpp"
#include "ui/toast/compositor/queue.hpp"
#include "ui/toast/compositor/rect.hpp"
#include "ui/toast/shadow_input/shadow.hpp"
#include "ui/toast/statusline/publisher.hpp"
#include "ui/toast/statusline/state.hpp"

namespace dorv::toast::compositor {

enum class ToastTier : std::uint8_t { Kitty, TextCells, Fallback, Off };
enum class ToastFallback : std::uint8_t { StatusFile, Title, None };
enum class Presentation : std::uint8_t { KittyImage, TextRow, Title, StatusLine, Nothing };

// The overlay's clickable areas, read by the input side under the same mutex.
struct MouseTargets {
  std::mutex mu;
  std::optional<Rect> close_box;  // only while the agent reports the mouse in SGR
  std::optional<Rect> badge;
  std::optional<Rect> panel;
  bool hover_armed = false;  // the agent reports every motion in SGR, so hovering is seen
  bool hovered = false;
};

struct OverlayConfig {
  std::optional<ToastFallback> fallback;  // absent: no overlay, bytes are only copied
  std::shared_ptr<statusline::StatusPublisher> publisher;  // target of the status-file fallback
  std::optional<std::string> base_title;
  std::shared_ptr<ToastQueue> queue;
  std::shared_ptr<statusline::StatusPublisher> usage_source;
  std::uint32_t image_id = 0;
  std::uint16_t rows = 24, cols = 80;
  bool affordances = false;
  ToastTier tier = ToastTier::Off;
  std::shared_ptr<MouseTargets> mouse;  // made when absent
};

// 0x444F in the high half, the process id modulo 65536 in the low.
std::uint32_t overlay_image_id(std::uint32_t pid);

std::string cursor_to(std::uint16_t row, std::uint16_t col);
std::string format_usage_title(const statusline::StatusUsage& usage);
std::optional<Rect> text_row_rect(std::string_view text, std::uint16_t rows, std::uint16_t cols);
std::string render_text_row(const Toast& toast, const Rect& rect);

class ToastCompositor {
 public:
  explicit ToastCompositor(OverlayConfig config);

  bool overlay_absent() const { return !fallback_; }
  ToastTier tier() const { return tier_; }
  const std::shared_ptr<MouseTargets>& mouse() const { return mouse_; }

  void refresh_from_queue(MonoTime now);
  void refresh_usage_title(MonoTime now);
  std::uint8_t panel_emphasis(MonoTime now) const;
  Presentation choose_presentation() const;
  std::string render_frame(MonoTime now);
  std::string clear_presentation();
  std::string remove_cpu_panel();
  std::string wrap_preserving_cursor(std::string_view bytes) const;
  std::string set_window_title(std::string_view text);
  std::string show_usage_title();

  // The overlay render thread's side.
  std::string process_child_output(std::string_view chunk, MonoTime now);
  std::string tick(MonoTime now);
  void resize(std::uint16_t rows, std::uint16_t cols, MonoTime now, std::string& frame);
  std::string final_erase();

  const shadow_input::ShadowScreen& shadow() const { return shadow_; }
  const ModeTracker& modes() const { return modes_; }

 private:
  enum class Drawn : std::uint8_t { none, image, text_row, title, status_line };
  struct ImageKey {
    std::string text;
    ToastSeverity severity = ToastSeverity::info;
    std::uint16_t width = 0, height = 0;
    std::uint8_t emphasis = 0;
    friend bool operator==(const ImageKey&, const ImageKey&) = default;
  };
  struct Mirrored {
    std::string text;
    ToastSeverity severity = ToastSeverity::info;
    MonoTime posted_at{};
    std::optional<MonoTime> expires_at;
    friend bool operator==(const Mirrored&, const Mirrored&) = default;
  };

  std::uint16_t rows() const { return shadow_.rows(); }
  std::uint16_t cols() const { return shadow_.cols(); }
  bool mouse_reporting_on() const;
  bool any_motion_on() const;
  bool badge_wanted() const;
  bool panel_fits() const;
  bool panel_can_show() const;
  bool safe_moment() const;
  Presentation fallback_presentation() const;
  void set_close_box(std::optional<Rect> box);
  void publish(const statusline::ToastUpdate& update);
  void panel_emphasis_check(MonoTime now);
  void forget_images_after_screen_change();
  std::string draw_kitty_toast();
  std::string draw_cpu_panel(MonoTime now);
  std::string draw_badge();

  std::optional<ToastFallback> fallback_;
  std::shared_ptr<statusline::StatusPublisher> publisher_;
  shadow_input::ShadowScreen shadow_;
  shadow_input::ShadowInput shadow_input_;
  ModeTracker modes_;
  std::optional<std::string> base_title_;
  std::optional<Toast> main_toast_;
  std::optional<ImageKey> toast_image_;
  std::optional<statusline::StatusUsage> usage_title_;
  std::optional<Toast> panel_toast_;
  std::optional<ImageKey> panel_image_;
  std::optional<Mirrored> mirrored_cpu_;
  std::optional<MonoTime> deferred_since_;
  std::optional<MonoTime> panel_shown_since_;
  std::shared_ptr<ToastQueue> queue_;
  std::shared_ptr<MouseTargets> mouse_;
  std::shared_ptr<statusline::StatusPublisher> usage_source_;
  std::uint32_t image_id_ = 0;
  Drawn drawn_ = Drawn::none;
  Rect drawn_row_{};
  bool affordances_ = false;
  bool badge_sent_ = false;
  bool dirty_ = false;
  bool repaint_all_ = false;
  bool title_pushed_ = false;
  bool panel_placed_ = false;
  ToastTier tier_ = ToastTier::Off;
};

}  // namespace dorv::toast::compositor
