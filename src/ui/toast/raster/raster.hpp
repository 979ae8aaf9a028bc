#pragma once
// The pictures the overlay shows with kitty graphics: the toast card, the CPU panel card and the
// gear icon, painted in software on a virtual 20 x 40 pixel cell and handed back as PNG files;
// and how many cells a card takes on a terminal of a given width.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::toast::raster {

struct CardLayout {
  bool visible = false;
  std::uint16_t cols = 0;
  std::uint16_t rows = 2;
  friend bool operator==(const CardLayout&, const CardLayout&) = default;
};

CardLayout toast_layout(std::string_view text, std::uint16_t terminal_cols);
CardLayout cpu_panel_layout(std::string_view text, std::uint16_t terminal_cols);

struct RgbaCanvas {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // straight alpha, row-major
};

// Accent index: a toast's severity (info 0, warn 1, alert 2).
RgbaCanvas draw_toast(std::string_view text, std::uint8_t accent, std::uint16_t cols,
                      std::uint16_t rows);
RgbaCanvas draw_cpu_panel(std::string_view text, std::uint8_t accent, std::uint16_t cols,
                          std::uint16_t rows, std::uint8_t emphasis);

common::Result<std::string> render_toast_png(std::string_view text, std::uint8_t accent,
                                             std::uint16_t cols, std::uint16_t rows);
common::Result<std::string> render_cpu_panel_png(std::string_view text, std::uint8_t accent,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 std::uint8_t emphasis);
common::Result<std::string> render_gear_png();

// The text shortened with "…" to at most `max_px` of advance widths at `px` (the font's); the
// text unchanged without a font.
std::string fit_text(std::string_view text, float px, float max_px);
// Whether the glyphs can be drawn: FreeType and DejaVu Sans Mono (fonts-dejavu-core) were loaded.
bool font_loaded();

}  // namespace dorv::toast::raster
