/*
 * Draws toasts, a pinned "cpu" panel and a gear badge over a child program's terminal output.
 * process_child_output passes the child's bytes on, feeds them to the mode tracker and the shadow
 * screen, then appends what render_frame returns; tick and resize refresh and render without child
 * bytes. The refresh methods update state and set dirty_ on a change; render_frame clears it and
 * emits the escape sequences, taking cursor, pen and covered cells from the shadow. The shadow
 * must therefore match what the terminal has received. Click targets are shared through mouse_
 * under its mutex.
 */
#include "ui/toast/compositor/compositor.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "common/clock.hpp"
#include "core/unicode_class.hpp"
#include "ui/toast/compositor/kitty.hpp"
#include "ui/toast/raster/raster.hpp"
#include "ui/toast/statusline/command.hpp"

namespace dorv::toast::compositor {
namespace {

using namespace std::chrono_literals;
namespace sl = statusline;

// XORed into image_id_ to give the panel and the badge image ids of their own. With 0x444F1234 for
// the toast, the panel gets 0x440F1234 and the badge 0x44CF1234.
constexpr std::uint32_t kPanelBit = 0x400000;
constexpr std::uint32_t kBadgeBit = 0x800000;

std::string delete_image(std::uint32_t id) {
  return kitty_delete_image(id);
}
std::string delete_placement(std::uint32_t id, std::uint32_t p) {
  return kitty_delete_placement(id, p);
}

std::uint8_t accent(ToastSeverity s) {
  return s == ToastSeverity::alert ? 2 : s == ToastSeverity::warn ? 1 : 0;
}

using unicode_class::cell_chars;
using unicode_class::cell_width;

std::size_t count_chars(std::string_view s) {
  return cell_chars(s).size();
}

// Cuts between whole characters, so a multi-byte one is never split.
std::string first_chars(std::string_view s, std::size_t n) {
  std::string out;
  for (const auto& c : cell_chars(s)) {
    if (n-- == 0) break;
    out += c.bytes;
  }
  return out;
}

// Compares only what is visible. A toast whose expiry alone was renewed counts as the same and
// causes no redraw.
bool same_slot(const std::optional<Toast>& a, const std::optional<Toast>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->key == b->key && a->text == b->text && a->severity == b->severity;
}

std::uint64_t unix_ms_now() {
  return common::unix_ms_now();
}

// Each colour starts with a reset (0), so no attribute of the agent's text leaks into the row.
const char* severity_colour(ToastSeverity s) {
  switch (s) {
    case ToastSeverity::warn:
      return "\x1b[0;38;5;232;48;5;214m";
    case ToastSeverity::alert:
      return "\x1b[0;1;38;5;255;48;5;160m";
    case ToastSeverity::info:
      break;
  }
  return "\x1b[0;38;5;255;48;5;24m";
}

}  // namespace

// The low 16 bits of the process id fill the lower half, so they cannot touch the panel and badge
// bits. Pids that differ by a multiple of 65536 share an id.
std::uint32_t overlay_image_id(std::uint32_t pid) {
  return (0x444Fu << 16) | (pid & 0xFFFFu);
}

// Takes zero-based positions; the terminal counts from one, so (0, 0) becomes ESC[1;1H.
std::string cursor_to(std::uint16_t row, std::uint16_t col) {
  return fmt::format("\x1b[{};{}H", std::uint32_t{row} + 1, std::uint32_t{col} + 1);
}

// Control characters go before the cut, so they do not use up the 96. The result has at most 96 +
// 3 + 96 = 195 characters.
std::string format_usage_title(const sl::StatusUsage& usage) {
  return first_chars(strip_control_chars(usage.model), 96) + " - " +
         first_chars(strip_control_chars(usage.cache_health), 96);
}

std::optional<Rect> text_row_rect(std::string_view text, std::uint16_t rows, std::uint16_t cols) {
  if (rows < 3 || cols < 24) return std::nullopt;
  // Counted in cells, so a wide character never pushes the close box off the row.
  const std::size_t want = std::min<std::size_t>(cell_width(strip_control_chars(text)) + 5, 65535);
  // The 5 extra cells are a leading space, two spaces, the close mark and a trailing space. In 80
  // columns a 10-cell text gives width 15 at column 64, which leaves the last column free; a very
  // long text is held to 78.
  const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(cols - 2u, want));
  return Rect{0, static_cast<std::uint16_t>(cols - width - 1), width, 1};
}

std::string render_text_row(const Toast& toast, const Rect& rect) {
  const std::size_t avail = rect.width >= 5 ? rect.width - 5u : 0;
  const auto text = strip_control_chars(toast.text);
  const auto chars = cell_chars(text);
  std::size_t total = 0;
  for (const auto& c : chars) total += c.cells;
  std::string shown;
  std::size_t used = 0;
  if (total <= avail) {
    shown = text;
    used = total;
  } else {
    // Room for the ellipsis when the row is wide enough for any text at all.
    const std::size_t budget = rect.width > 5 && avail > 0 ? avail - 1 : avail;
    // With 10 cells available and a longer text the budget is 9. Two-cell characters then fill 8,
    // the ellipsis makes 9, and the padding below adds the last cell so the close mark stays in
    // place.
    for (const auto& c : chars) {
      if (used + c.cells > budget) break;
      shown += c.bytes;
      used += c.cells;
    }
    if (rect.width > 5 && avail > 0) {
      shown += "\u2026";
      ++used;
    }
  }
  std::string out = cursor_to(rect.row, rect.col);
  out += severity_colour(toast.severity);
  out += ' ';
  out += shown;
  out.append(avail > used ? avail - used : 0, ' ');
  out += "  \u2715 \x1b[0m";
  return out;
}

// The shadow is at least 1 x 1, and a missing queue or mouse object is replaced by a fresh one, so
// the methods use both without a null check. dirty_ is computed from base_title_, which must be
// declared before it.
ToastCompositor::ToastCompositor(OverlayConfig config)
    : fallback_(config.fallback),
      publisher_(std::move(config.publisher)),
      shadow_(std::max<std::uint16_t>(config.rows, 1), std::max<std::uint16_t>(config.cols, 1)),
      base_title_(std::move(config.base_title)),
      queue_(config.queue ? std::move(config.queue) : std::make_shared<ToastQueue>()),
      mouse_(config.mouse ? std::move(config.mouse) : std::make_shared<MouseTargets>()),
      usage_source_(std::move(config.usage_source)),
      image_id_(config.image_id),
      affordances_(config.affordances),
      dirty_(base_title_.has_value()),
      tier_(config.tier) {}

bool ToastCompositor::mouse_reporting_on() const {
  return shadow_.mouse_mode() != shadow_input::MouseMode::none &&
         shadow_.mouse_encoding() == shadow_input::MouseEncoding::sgr;
}
// Hover needs this mode, since only it reports movement with no button held.
bool ToastCompositor::any_motion_on() const {
  return shadow_.mouse_mode() == shadow_input::MouseMode::any_motion &&
         shadow_.mouse_encoding() == shadow_input::MouseEncoding::sgr;
}
bool ToastCompositor::badge_wanted() const {
  return affordances_ && tier_ == ToastTier::Kitty && mouse_reporting_on() && cols() >= 4;
}
// Asks the raster layout whether the panel's text is visible at this width, while panel_can_show
// tests just the fixed minimum of 22 columns.
bool ToastCompositor::panel_fits() const {
  return panel_toast_ && rows() >= 2 && tier_ == ToastTier::Kitty &&
         raster::cpu_panel_layout(panel_toast_->text, cols()).visible;
}
bool ToastCompositor::panel_can_show() const {
  return panel_toast_ && rows() >= 2 && tier_ == ToastTier::Kitty && cols() >= 22;
}
// A cursor in the last column may have a wrap pending, which moving it away and back would lose.
// In 80 columns, column 78 is fine and 79 has to wait.
bool ToastCompositor::safe_moment() const {
  return modes_.at_rest() && std::uint32_t{shadow_.cursor_col()} + 1 < cols();
}

Presentation ToastCompositor::fallback_presentation() const {
  switch (fallback_.value_or(ToastFallback::None)) {
    case ToastFallback::StatusFile:
      return Presentation::StatusLine;
    case ToastFallback::Title:
      return Presentation::Title;
    case ToastFallback::None:
      break;
  }
  return Presentation::Nothing;
}

// Takes the mouse mutex itself, so call it without holding that lock.
void ToastCompositor::set_close_box(std::optional<Rect> box) {
  std::lock_guard lk(mouse_->mu);
  mouse_->close_box = box;
}

void ToastCompositor::publish(const sl::ToastUpdate& update) {
  if (fallback_ == ToastFallback::StatusFile && publisher_) publisher_->publish_toast(update);
}

void ToastCompositor::refresh_from_queue(MonoTime now) {
  const auto snap = queue_->snapshot(now, "cpu");
  std::optional<Toast> panel;
  if (fallback_ == ToastFallback::StatusFile) {
    if (snap.pinned) {
      Mirrored m{snap.pinned->text, snap.pinned->severity, snap.pinned->posted_at,
                 snap.pinned->expires_at};
      // Published only when something differs. posted_at is part of the comparison, so the same
      // text posted again is sent again.
      if (mirrored_cpu_ != m) {
        publish(sl::ToastUpsert{"cpu", {m.text, m.severity, m.expires_at}});
        mirrored_cpu_ = std::move(m);
      }
    } else if (mirrored_cpu_) {
      publish(sl::ToastRemove{"cpu"});
      mirrored_cpu_.reset();
    }
  } else if (snap.pinned && rows() >= 2 && tier_ == ToastTier::Kitty && cols() >= 22) {
    panel = snap.pinned;
  }
  // The main slot takes snap.other when the pinned toast has the panel, and whenever the status
  // file is the fallback; otherwise it takes snap.top.
  const std::optional<Toast> main =
      !panel && fallback_ != ToastFallback::StatusFile ? snap.top : snap.other;
  bool changed = !same_slot(main_toast_, main);
  if (!panel_toast_ && panel) {
    // Set when the panel first appears and not when its text changes, so the bright opening phase
    // does not restart with each update.
    panel_shown_since_ = now;
    changed = true;
  } else if (!panel) {
    panel_shown_since_.reset();
    if (panel_toast_) changed = true;
  } else if (!same_slot(panel_toast_, panel)) {
    changed = true;
  }
  main_toast_ = main;
  panel_toast_ = panel;
  if (changed) dirty_ = true;
}

// A live value from the source wins over the one read through its path. With no source the
// candidate is empty, which drops an earlier title.
void ToastCompositor::refresh_usage_title(MonoTime) {
  std::optional<sl::StatusUsage> candidate;
  if (usage_source_) {
    candidate = usage_source_->current_usage();
    if (!candidate) candidate = sl::overlay_usage(usage_source_->path(), unix_ms_now());
  }
  if (candidate == usage_title_) return;
  usage_title_ = std::move(candidate);
  dirty_ = true;
}

// Gives 90 while hovered or during the first two seconds, else 50. A panel shown at 10 s is at 90
// until just before 12 s.
std::uint8_t ToastCompositor::panel_emphasis(MonoTime now) const {
  bool hovered = false;
  {
    std::lock_guard lk(mouse_->mu);
    hovered = mouse_->hover_armed && mouse_->panel && mouse_->hovered;
  }
  if (hovered) return 90;
  if (!panel_shown_since_) return 50;
  return now - *panel_shown_since_ < 2s ? 90 : 50;
}

Presentation ToastCompositor::choose_presentation() const {
  if (!main_toast_) {
    if (fallback_ != ToastFallback::Title) return Presentation::Nothing;
    // Either title source leads to Title here; render_frame picks the text.
    if (usage_title_ && !panel_can_show()) return Presentation::Title;
    return base_title_ ? Presentation::Title : Presentation::Nothing;
  }
  switch (tier_) {
    case ToastTier::Off:
      return Presentation::Nothing;
    case ToastTier::Fallback:
      return fallback_presentation();
    case ToastTier::TextCells:
      return shadow_.alt_screen() && rows() >= 3 && cols() >= 24 ? Presentation::TextRow
                                                                 : fallback_presentation();
    case ToastTier::Kitty: {
      if (cols() <= 17) return fallback_presentation();
      // The panel takes rows 0 and 1, so a two-row toast below it needs four rows in all.
      const std::uint16_t need = panel_fits() ? 4 : 2;
      return rows() >= need ? Presentation::KittyImage : fallback_presentation();
    }
  }
  return Presentation::Nothing;
}

// Runs the bytes with absolute coordinates and a hidden cursor, then restores the child's state.
// Origin mode goes off first because it would make rows relative to the scroll region.
std::string ToastCompositor::wrap_preserving_cursor(std::string_view bytes) const {
  std::string out;
  const bool visible = shadow_.cursor_visible();
  if (visible) out += "\x1b[?25l";
  if (modes_.origin_mode) out += "\x1b[?6l";
  out += bytes;
  out += shadow_.pen();
  std::uint32_t row = std::uint32_t{shadow_.cursor_row()} + 1;
  if (modes_.origin_mode) {
    // Switching origin mode homes the cursor, so the position is sent after this. Rows now count
    // from the region's top: zero-based row 9 is 10, and with scroll_top 5 it becomes 10 - 4 = 6.
    out += "\x1b[?6h";
    if (modes_.scroll_region) {
      const std::int64_t r = std::int64_t{row} - (std::int64_t{modes_.scroll_top} - 1);
      row = static_cast<std::uint32_t>(std::max<std::int64_t>(1, r));
    }
  }
  out += fmt::format("\x1b[{};{}H", row, std::uint32_t{shadow_.cursor_col()} + 1);
  if (visible) out += "\x1b[?25h";
  return out;
}

std::string ToastCompositor::set_window_title(std::string_view text) {
  std::string out;
  // The terminal's own title is pushed once, before the first change; a second push would leave
  // one entry behind after the single pop in clear_presentation.
  if (!title_pushed_) {
    out += "\x1b[22;0t";
    title_pushed_ = true;
  }
  // A BEL left in the text would end the title sequence early, hence the stripping.
  out += "\x1b]2;dorv \u00b7 " + strip_control_chars(text) + "\x07";
  drawn_ = Drawn::title;
  set_close_box(std::nullopt);
  return out;
}

std::string ToastCompositor::show_usage_title() {
  return usage_title_ ? set_window_title(format_usage_title(*usage_title_)) : std::string{};
}

std::string ToastCompositor::clear_presentation() {
  const Drawn was = drawn_;
  drawn_ = Drawn::none;
  switch (was) {
    case Drawn::image:
      // Takes down the placement but leaves toast_image_ set, so draw_kitty_toast can place the
      // same picture again without sending it.
      return delete_placement(image_id_, 1);
    case Drawn::text_row:
      set_close_box(std::nullopt);
      return wrap_preserving_cursor(shadow_input::repaint_rect(shadow_, drawn_row_));
    case Drawn::title:
      title_pushed_ = false;
      return "\x1b[23;0t";
    case Drawn::status_line:
      publish(sl::ToastRemove{"__compositor"});
      return {};
    case Drawn::none:
      break;
  }
  return {};
}

// The mouse state is reset even when nothing was drawn, so no stale panel area keeps reacting to
// the pointer.
std::string ToastCompositor::remove_cpu_panel() {
  std::string out;
  if (panel_placed_) {
    panel_placed_ = false;
    out += delete_placement(image_id_ ^ kPanelBit, 2);
  }
  {
    std::lock_guard lk(mouse_->mu);
    mouse_->panel.reset();
    mouse_->hover_armed = false;
    mouse_->hovered = false;
  }
  if (panel_image_) {
    panel_image_.reset();
    out += delete_image(image_id_ ^ kPanelBit);
  }
  return out;
}

std::string ToastCompositor::draw_kitty_toast() {
  std::string out;
  const auto layout = raster::toast_layout(main_toast_->text, cols());
  if (!layout.visible) return out;
  const std::uint16_t width = layout.cols;
  ImageKey key{main_toast_->text, main_toast_->severity, width, 2, 0};
  // The picture is sent again only when text, severity or size changed. It is rendered before the
  // old one is deleted, so a failed render leaves the old picture alone.
  if (toast_image_ != key) {
    auto png = raster::render_toast_png(key.text, accent(key.severity), width, 2);
    if (!png) return out;
    if (toast_image_) out += delete_image(image_id_);
    out += kitty_transmit_png(image_id_, *png);
    toast_image_ = std::move(key);
  }
  std::uint16_t row = 0, margin = 1;
  if (panel_fits())
    row = 2;
  else if (badge_wanted())
    margin = 3;
  // With 80 columns, width 30 and the badge showing, the margin of 3 gives column 47: the toast
  // covers 47 to 76, 77 stays empty and the badge has 78 and 79. The close box is the toast's last
  // three columns, 74 to 76.
  const int c = int{cols()} - int{width} - int{margin};
  const auto col = static_cast<std::uint16_t>(std::max(c, 0));
  out += wrap_preserving_cursor(cursor_to(row, col) + kitty_place_image(image_id_, 1, width, 2));
  drawn_ = Drawn::image;
  const auto box_col = static_cast<std::uint16_t>(width >= 3 ? col + width - 3 : col);
  set_close_box(mouse_reporting_on() ? std::optional<Rect>(Rect{row, box_col, 3, 2})
                                     : std::nullopt);
  return out;
}

std::string ToastCompositor::draw_cpu_panel(MonoTime now) {
  if (!panel_toast_ || rows() < 2 || tier_ != ToastTier::Kitty || cols() < 22)
    return remove_cpu_panel();
  std::string out;
  const std::size_t chars = count_chars(panel_toast_->text);
  // A 30-character text asks for 34 columns; short texts get 20 and long ones 76. The window then
  // limits this to two less than its width. Testing for 65536 first keeps the addition away from
  // huge counts.
  const std::size_t want = chars >= 65536 ? 76 : std::clamp<std::size_t>(chars + 4, 20, 76);
  const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(cols() - 2u, want));
  const std::uint8_t e = panel_emphasis(now);
  // Emphasis is part of the key, so going from 90 to 50 renders and sends a new picture.
  ImageKey key{panel_toast_->text, panel_toast_->severity, width, 2, e};
  if (panel_image_ != key) {
    auto png = raster::render_cpu_panel_png(key.text, accent(key.severity), width, 2, e);
    if (!png) return out;
    if (panel_image_) out += delete_image(image_id_ ^ kPanelBit);
    out += kitty_transmit_png(image_id_ ^ kPanelBit, *png);
    panel_image_ = std::move(key);
  }
  const std::uint16_t margin = badge_wanted() ? 3 : 1;
  const auto col = static_cast<std::uint16_t>(std::max(int{cols()} - (int{width} + margin), 0));
  out += wrap_preserving_cursor(cursor_to(0, col) +
                                kitty_place_image(image_id_ ^ kPanelBit, 2, width, 2));
  panel_placed_ = true;
  const Rect target{0, col, width, 2};
  const bool armed = any_motion_on();
  std::lock_guard lk(mouse_->mu);
  // A panel that moved or changed size may no longer be under the pointer, so hover starts over.
  // Area, arming and hover change under one lock, so a reader holding it sees them agree.
  if (mouse_->panel != target) mouse_->hovered = false;
  mouse_->panel = target;
  mouse_->hover_armed = armed;
  if (!armed) mouse_->hovered = false;
  return out;
}

std::string ToastCompositor::draw_badge() {
  std::string out;
  if (!badge_wanted()) {
    {
      std::lock_guard lk(mouse_->mu);
      mouse_->badge.reset();
    }
    if (badge_sent_) {
      badge_sent_ = false;
      out += delete_image(image_id_ ^ kBadgeBit);
    }
    return out;
  }
  if (!badge_sent_) {
    auto png = raster::render_gear_png();
    // badge_sent_ stays false here, so the next frame tries again.
    if (!png) return out;
    out += kitty_transmit_png(image_id_ ^ kBadgeBit, *png);
    badge_sent_ = true;
  }
  const auto col = static_cast<std::uint16_t>(cols() - 2);
  // C=1 keeps the cursor still, q=2 silences the terminal's replies, and the high z puts the badge
  // above other images. Placement 3 goes with 1 for the toast and 2 for the panel.
  out += wrap_preserving_cursor(
      cursor_to(0, col) +
      fmt::format("\x1b_Ga=p,i={},p=3,c=2,r=1,C=1,z=1000000000,q=2\x1b\\", image_id_ ^ kBadgeBit));
  std::lock_guard lk(mouse_->mu);
  mouse_->badge = Rect{0, col, 2, 1};
  return out;
}

std::string ToastCompositor::render_frame(MonoTime now) {
  if (!dirty_) return {};
  Presentation p = choose_presentation();
  // True when this frame may write to the terminal, be it to draw, erase or change the title. A
  // status-file update with nothing on screen need not wait.
  const bool in_grid = p == Presentation::KittyImage || p == Presentation::TextRow ||
                       p == Presentation::Title || drawn_ == Drawn::image ||
                       drawn_ == Drawn::text_row || drawn_ == Drawn::title || repaint_all_ ||
                       panel_placed_ || panel_fits() || badge_sent_ || badge_wanted();
  if (in_grid) {
    // dirty_ stays set on both early returns, so a later call tries again.
    if (!safe_moment()) {
      if (!deferred_since_) deferred_since_ = now;
      return {};
    }
    // A child inside a synchronized update is waited for, but only for 250 ms, so one that never
    // ends it cannot hold toasts back for good. The time runs from the first deferral, including
    // one caused by safe_moment.
    if (modes_.synchronized_output) {
      if (!deferred_since_) deferred_since_ = now;
      if (now - *deferred_since_ < 250ms) return {};
    }
  }
  dirty_ = false;
  deferred_since_.reset();
  p = choose_presentation();
  std::string out;
  // The same kind of presentation is updated in place, without an erase in between. A text row is
  // not listed: its width follows the text, so the old cells must be restored first.
  const bool keep = (drawn_ == Drawn::image && p == Presentation::KittyImage) ||
                    (drawn_ == Drawn::title && p == Presentation::Title) ||
                    (drawn_ == Drawn::status_line && p == Presentation::StatusLine);
  if (!keep) out += clear_presentation();
  // Comes before any drawing, as the repaint would overwrite a new text row.
  if (repaint_all_) {
    repaint_all_ = false;
    out += wrap_preserving_cursor(shadow_input::repaint_rect(shadow_, Rect{0, 0, cols(), rows()}));
  }
  if (!main_toast_) {
    if (p == Presentation::Title) {
      if (usage_title_ && !panel_fits())
        out += show_usage_title();
      else if (base_title_)
        out += set_window_title(*base_title_);
    } else {
      set_close_box(std::nullopt);
    }
  } else {
    switch (p) {
      case Presentation::TextRow:
        if (auto r = text_row_rect(main_toast_->text, rows(), cols())) {
          out += wrap_preserving_cursor(render_text_row(*main_toast_, *r));
          drawn_ = Drawn::text_row;
          drawn_row_ = *r;
          const auto box_col =
              static_cast<std::uint16_t>(r->width >= 3 ? r->col + r->width - 3 : r->col);
          set_close_box(mouse_reporting_on() ? std::optional<Rect>(Rect{r->row, box_col, 3, 1})
                                             : std::nullopt);
        }
        break;
      case Presentation::Title:
        out += set_window_title(main_toast_->text);
        break;
      case Presentation::StatusLine:
        if (fallback_ == ToastFallback::StatusFile) {
          publish(sl::ToastUpsert{
              "__compositor", {main_toast_->text, main_toast_->severity, main_toast_->expires_at}});
          drawn_ = Drawn::status_line;
        }
        set_close_box(std::nullopt);
        break;
      case Presentation::Nothing:
        set_close_box(std::nullopt);
        break;
      case Presentation::KittyImage:
        out += draw_kitty_toast();
        break;
    }
  }
  out += draw_cpu_panel(now);
  out += draw_badge();
  return out;
}

// The end of the two seconds or a hover change alters no toast, so this check is what gets the
// panel redrawn. A panel without a picture is marked too, which retries a failed render.
void ToastCompositor::panel_emphasis_check(MonoTime now) {
  if (!panel_toast_) return;
  if (!panel_image_ || panel_emphasis(now) != panel_image_->emphasis) dirty_ = true;
}

// Forgets what was sent and placed, so the next frame transmits everything anew; it emits nothing
// itself. A title or status line is outside the cell grid and stays recorded as drawn.
void ToastCompositor::forget_images_after_screen_change() {
  toast_image_.reset();
  panel_image_.reset();
  panel_placed_ = false;
  badge_sent_ = false;
  {
    std::lock_guard lk(mouse_->mu);
    mouse_->badge.reset();
  }
  if (drawn_ == Drawn::image || drawn_ == Drawn::text_row) drawn_ = Drawn::none;
  dirty_ = true;
}

std::string ToastCompositor::tick(MonoTime now) {
  if (tier_ == ToastTier::Off) return {};
  // These three come before render_frame because they set the dirty_ it tests.
  refresh_from_queue(now);
  refresh_usage_title(now);
  panel_emphasis_check(now);
  return render_frame(now);
}

// Order matters: a text row comes off, the child's bytes follow, the trackers read them, and the
// overlay is drawn last against the updated shadow. With the tier off the bytes pass unchanged,
// but the shadow is still fed.
std::string ToastCompositor::process_child_output(std::string_view chunk, MonoTime now) {
  if (tier_ == ToastTier::Off) {
    shadow_input::feed_shadow(shadow_input_, shadow_, chunk);
    return std::string(chunk);
  }
  std::string out;
  out.reserve(chunk.size() + 64);
  const bool badge_before = badge_wanted();
  refresh_from_queue(now);
  refresh_usage_title(now);
  panel_emphasis_check(now);
  if (drawn_ == Drawn::text_row) {
    // Taken off before the agent's bytes land where the row was drawn.
    if (safe_moment() && !modes_.synchronized_output) {
      drawn_ = Drawn::none;
      set_close_box(std::nullopt);
      out += wrap_preserving_cursor(shadow_input::repaint_rect(shadow_, drawn_row_));
    } else {
      // Erasing now could break into a sequence or a synchronized update. The chunk may also
      // scroll the row elsewhere, so the whole screen is repainted later instead of drawn_row_
      // alone.
      repaint_all_ = true;
      drawn_ = Drawn::none;
    }
    dirty_ = true;
  }
  out += chunk;
  modes_.feed(chunk);
  shadow_input::feed_shadow(shadow_input_, shadow_, chunk);
  if (badge_wanted() != badge_before) dirty_ = true;
  const bool changed = modes_.screen_erased || modes_.reset_seen || modes_.alternate_screen_seen;
  // Cleared once read, so one erase does not make later chunks drop the images again.
  modes_.screen_erased = modes_.reset_seen = modes_.alternate_screen_seen = false;
  if (changed)
    forget_images_after_screen_change();
  else if (drawn_ == Drawn::image)
    dirty_ = true;
  // The child's output may have scrolled the placed images, so they are placed again after each
  // chunk.
  if (panel_placed_ || badge_sent_) dirty_ = true;
  out += render_frame(now);
  return out;
}

void ToastCompositor::resize(std::uint16_t rows, std::uint16_t cols, MonoTime now,
                             std::string& frame) {
  shadow_.resize(std::max<std::uint16_t>(rows, 1), std::max<std::uint16_t>(cols, 1));
  if (tier_ == ToastTier::Off) return;
  if (drawn_ == Drawn::text_row) {
    // drawn_row_ holds coordinates from the old size, so the whole screen is repainted rather than
    // that rectangle.
    repaint_all_ = true;
    drawn_ = Drawn::none;
  }
  refresh_from_queue(now);
  refresh_usage_title(now);
  dirty_ = true;
  frame += render_frame(now);
}

// Takes down all that is drawn without waiting for safe_moment, and also deletes the toast picture
// that clear_presentation keeps for reuse. The state is reset along the way, so a second call
// returns an empty string.
std::string ToastCompositor::final_erase() {
  std::string out = clear_presentation();
  out += remove_cpu_panel();
  {
    std::lock_guard lk(mouse_->mu);
    mouse_->badge.reset();
  }
  if (badge_sent_) {
    badge_sent_ = false;
    out += delete_image(image_id_ ^ kBadgeBit);
  }
  if (toast_image_) {
    toast_image_.reset();
    out += delete_image(image_id_);
  }
  if (panel_image_) {
    panel_image_.reset();
    out += delete_image(image_id_ ^ kPanelBit);
  }
  set_close_box(std::nullopt);
  return out;
}

}  // namespace dorv::toast::compositor
