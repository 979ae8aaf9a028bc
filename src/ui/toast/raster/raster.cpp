/*
 * Paints cards pixel by pixel on an RGBA canvas and encodes them as PNG. A card is built in
 * layers: background, outline, accent bar, text, and then the close mark for a toast or a fade for
 * the CPU panel. Each layer blends over what is already there, so their order shows in the
 * picture. Shapes get smooth edges from their distance to the pixel centre, turned into coverage
 * for blend(). The layout functions stand apart and work from character counts, not pixels.
 */
#include "ui/toast/raster/raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/utf8.hpp"
#include "ui/graphics/png_write.hpp"
#include "ui/toast/raster/font.hpp"

namespace dorv::toast::raster {
namespace {

using Colour = std::array<std::uint8_t, 4>;
constexpr std::array<Colour, 3> kAccents{
    {{96, 165, 250, 255}, {245, 182, 66, 255}, {248, 90, 90, 255}}};
constexpr Colour kBackground{22, 24, 30, 214};
constexpr Colour kOutline{255, 255, 255, 40};
constexpr Colour kText{236, 238, 242, 255};
constexpr Colour kCloseMark{178, 184, 196, 255};
constexpr Colour kGear{236, 238, 242, 192};
constexpr const char* kEllipsis = "\u2026";

// Counts code points, not bytes or terminal cells.
std::size_t chars(std::string_view text) {
  return common::utf8::decode_all(common::utf8::lossy(text)).size();
}

std::uint8_t byte_of(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

// Source-over for straight alpha: the mixed colour is divided by the resulting alpha, so the
// background laid on a clear pixel stays 22, 24, 30 with alpha 214. Callers must keep x and y
// inside the canvas.
void blend(RgbaCanvas& c, std::uint32_t x, std::uint32_t y, float coverage, const Colour& col) {
  if (coverage <= 0) return;
  auto* d = &c.pixels[(static_cast<std::size_t>(y) * c.width + x) * 4];
  const float a = coverage * (col[3] / 255.0f);
  const float da = d[3] / 255.0f;
  const float out = a + da * (1 - a);
  if (out <= 0) return;
  for (int k = 0; k < 3; ++k)
    d[k] = byte_of(((d[k] / 255.0f) * da * (1 - a) + (col[k] / 255.0f) * a) / out * 255.0f);
  d[3] = byte_of(out * 255.0f);
}

// A count of 0 is taken as 1, so the canvas is never empty; 16 x 2 cells give 320 x 80 clear
// pixels.
RgbaCanvas canvas(std::uint16_t cols, std::uint16_t rows) {
  RgbaCanvas c;
  c.width = 20u * std::max<std::uint16_t>(cols, 1);
  c.height = 40u * std::max<std::uint16_t>(rows, 1);
  c.pixels.assign(static_cast<std::size_t>(c.width) * c.height * 4, 0);
  return c;
}

// Signed distance to the outline, negative inside. For a box from 0 to 20 with radius 4, the
// centre gives -10 and the corner point (20, 20) about 1.66, as it lies outside the arc.
float rounded_distance(float px, float py, float x0, float y0, float x1, float y1, float r) {
  const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hx = (x1 - x0) / 2, hy = (y1 - y0) / 2;
  const float qx = std::fabs(px - cx) - hx + r, qy = std::fabs(py - cy) - hy + r;
  const float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
  return std::min(std::max(qx, qy), 0.0f) + std::sqrt(mx * mx + my * my) - r;
}

void fill_rounded_rect(RgbaCanvas& c, float x0, float y0, float x1, float y1, float r,
                       const Colour& col) {
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x) {
      // The edge is one pixel wide: half covered at distance 0, full from 0.5 inside, nothing from
      // 0.5 outside.
      const float d = rounded_distance(x + 0.5f, y + 0.5f, x0, y0, x1, y1, r);
      blend(c, x, y, std::clamp(0.5f - d, 0.0f, 1.0f), col);
    }
}

void stroke_rounded_rect(RgbaCanvas& c, float x1, float y1, float r) {
  for (std::uint32_t y = 0; y < c.height; ++y)
    for (std::uint32_t x = 0; x < c.width; ++x) {
      const float d = rounded_distance(x + 0.5f, y + 0.5f, 2, 2, x1, y1, r);
      blend(c, x, y, std::clamp(1 - std::fabs(d), 0.0f, 1.0f), kOutline);
    }
}

void draw_line(RgbaCanvas& c, float xa, float ya, float xb, float yb) {
  // The scanned box has to reach past the 1.7 pixels at which the stroke's coverage ends.
  const auto lo = [](float v) { return static_cast<std::uint32_t>(std::max(v - 3.4f, 0.0f)); };
  const auto hi = [](float v, std::uint32_t limit) {
    return std::min(static_cast<std::uint32_t>(std::max(v + 3.4f, 0.0f)), limit);
  };
  const float vx = xb - xa, vy = yb - ya;
  // The floor keeps a line of zero length from dividing by zero.
  const float len2 = std::max(vx * vx + vy * vy, std::ldexp(1.0f, -23));
  for (std::uint32_t y = lo(std::min(ya, yb)); y < hi(std::max(ya, yb), c.height); ++y)
    for (std::uint32_t x = lo(std::min(xa, xb)); x < hi(std::max(xa, xb), c.width); ++x) {
      const float px = x + 0.5f, py = y + 0.5f;
      // t marks the nearest point along the line; clamping it gives the line round ends.
      const float t = std::clamp(((px - xa) * vx + (py - ya) * vy) / len2, 0.0f, 1.0f);
      const float dist = std::hypot(px - (xa + t * vx), py - (ya + t * vy));
      blend(c, x, y, std::clamp(0.5f - (dist - 1.2f), 0.0f, 1.0f), kCloseMark);
    }
}

void draw_text(RgbaCanvas& c, std::string_view text, float px, float centre_y) {
  if (text.empty()) return;
  const auto offset = font::baseline_offset(px);
  if (!offset) return;
  const float base = centre_y + *offset;
  float pen = 40;
  for (char32_t ch : common::utf8::decode_all(common::utf8::lossy(text))) {
    auto g = font::rasterise(ch, px);
    // A glyph that can't be drawn takes no room: the pen stays where it is.
    if (!g) continue;
    for (int i = 0; i < g->height; ++i)
      for (int j = 0; j < g->width; ++j) {
        const auto k = g->coverage[static_cast<std::size_t>(i) * g->width + j];
        if (k == 0) continue;
        // Bitmap rows run downwards: with the baseline at 50, 13 rows and ymin -3, the first lands
        // on 40 and the last on 52.
        const float y = base - static_cast<float>(g->height) - static_cast<float>(g->ymin) +
                        static_cast<float>(i);
        const float x = pen + static_cast<float>(g->xmin) + static_cast<float>(j);
        // Tested before the cast, which is undefined for floats of -1 and below.
        if (x < 0 || y < 0) continue;
        const auto xi = static_cast<std::uint32_t>(x), yi = static_cast<std::uint32_t>(y);
        if (xi >= c.width || yi >= c.height) continue;
        blend(c, xi, yi, k / 255.0f, kText);
      }
    pen += g->advance;
  }
}

// text_room is the width kept from the text, including the 40 pixels to its left. Two rows are 80
// pixels high, which gives 32 px text and a corner radius capped at 18.
RgbaCanvas card(std::string_view text, std::uint8_t accent, std::uint16_t cols, std::uint16_t rows,
                float text_room) {
  auto c = canvas(cols, rows);
  const float w = static_cast<float>(c.width), h = static_cast<float>(c.height);
  const float r = std::min(0.28f * h, 18.0f);
  fill_rounded_rect(c, 2, 2, w - 2, h - 2, r, kBackground);
  stroke_rounded_rect(c, w - 2, h - 2, r);
  fill_rounded_rect(c, 10, 0.22f * h, 16, 0.78f * h, 3, kAccents[std::min<std::size_t>(accent, 2)]);
  if (font::available()) draw_text(c, fit_text(text, 0.4f * h, w - text_room), 0.4f * h, 0.5f * h);
  return c;
}

common::Result<std::string> png_of(const RgbaCanvas& c, std::string_view prefix) {
  auto png = graphics::encode_png_rgba(
      c.width, c.height,
      std::string_view(reinterpret_cast<const char*>(c.pixels.data()), c.pixels.size()));
  if (!png) return std::unexpected(common::Error{std::string(prefix) + png.error().message()});
  return std::move(*png);
}

// Two columns of the terminal stay free. With the toast's numbers, 30 characters want 36 columns;
// 70 want 76 and are held to 72, which a 40-column terminal cuts to 38. With fewer than lo columns
// free the card is hidden.
CardLayout layout(std::size_t n, std::uint16_t terminal_cols, std::size_t extra, std::size_t lo,
                  std::size_t hi) {
  const std::uint16_t avail = terminal_cols > 2 ? terminal_cols - 2 : 0;
  const std::size_t wanted = n > 65535 ? hi : std::clamp(n + extra, lo, hi);
  if (avail < lo) return {false, avail, 2};
  return {true, static_cast<std::uint16_t>(std::min<std::size_t>(avail, wanted)), 2};
}

}  // namespace

CardLayout toast_layout(std::string_view text, std::uint16_t terminal_cols) {
  auto l = layout(chars(text), terminal_cols, 6, 16, 72);
  // A hidden toast reports 0 columns, while a hidden CPU panel keeps the number that was
  // available.
  if (!l.visible) l.cols = 0;
  return l;
}

CardLayout cpu_panel_layout(std::string_view text, std::uint16_t terminal_cols) {
  return layout(chars(text), terminal_cols, 4, 20, 76);
}

std::string fit_text(std::string_view text, float px, float max_px) {
  if (text.empty()) return max_px >= 0 ? std::string() : std::string(kEllipsis);
  const auto cps = common::utf8::decode_all(common::utf8::lossy(text));
  float whole = 0;
  for (char32_t c : cps) whole += font::advance(c, px);
  if (whole <= max_px) return std::string(text);
  // Room is kept for the ellipsis: at 10 px a character and a limit of 45, "abcdef" becomes
  // "abc…". If not even the ellipsis fits, it comes back alone.
  const float room = max_px - font::advance(0x2026, px);
  std::string out;
  float width = 0;
  for (char32_t c : cps) {
    width += font::advance(c, px);
    if (width > room) break;
    common::utf8::append(out, c);
  }
  return out + kEllipsis;
}

bool font_loaded() {
  return font::available();
}

RgbaCanvas draw_toast(std::string_view text, std::uint8_t accent, std::uint16_t cols,
                      std::uint16_t rows) {
  auto c = card(text, accent, cols, rows, 108);
  const float w = static_cast<float>(c.width), h = static_cast<float>(c.height);
  const float cx = w - 30, cy = 0.5f * h, s = std::min(0.16f * h, 9.0f);
  draw_line(c, cx - s, cy - s, cx + s, cy + s);
  draw_line(c, cx - s, cy + s, cx + s, cy - s);
  return c;
}

RgbaCanvas draw_cpu_panel(std::string_view text, std::uint8_t accent, std::uint16_t cols,
                          std::uint16_t rows, std::uint8_t emphasis) {
  auto c = card(text, accent, cols, rows, 60);
  const unsigned p = std::min<unsigned>(emphasis, 100);
  // Only the alpha bytes are scaled, rounded to nearest: 255 at 50 percent gives 128.
  for (std::size_t i = 3; i < c.pixels.size(); i += 4)
    c.pixels[i] = static_cast<std::uint8_t>((c.pixels[i] * p + 50) / 100);
  return c;
}

common::Result<std::string> render_toast_png(std::string_view text, std::uint8_t accent,
                                             std::uint16_t cols, std::uint16_t rows) {
  return png_of(draw_toast(text, accent, cols, rows), "failed to encode toast PNG: ");
}

common::Result<std::string> render_cpu_panel_png(std::string_view text, std::uint8_t accent,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 std::uint8_t emphasis) {
  return png_of(draw_cpu_panel(text, accent, cols, rows, emphasis),
                "failed to encode CPU panel PNG: ");
}

common::Result<std::string> render_gear_png() {
  RgbaCanvas c{40, 40, std::vector<std::uint8_t>(40 * 40 * 4)};
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      const float dx = x + 0.5f - 20, dy = y + 0.5f - 20;
      const float d = std::hypot(dx, dy), theta = std::atan2(dy, dx);
      // A ring around an empty hub, then the teeth: the cosine peaks eight times in a turn, which
      // makes eight of them.
      const bool on = (d > 5 && d < 10) || (d >= 10 && d < 14 && std::cos(8 * theta) > 0.25f);
      auto* p = &c.pixels[(y * 40 + x) * 4];
      p[0] = kGear[0];
      p[1] = kGear[1];
      p[2] = kGear[2];
      p[3] = on ? kGear[3] : 0;
    }
  return png_of(c, "");
}

}  // namespace dorv::toast::raster
