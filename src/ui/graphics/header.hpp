#pragma once
// The picture drawn with Sixel at the top of the user's terminal above an interactive session:
// the configured image (or the built-in one) fitted into a box from the terminal's size, with the
// sequences that keep the session's scrolling below it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "ui/graphics/sixel_demo.hpp"

namespace dorv::graphics {

struct GraphicsHeader {
  std::string setup;    // clears the screen, draws the picture, confines scrolling below it
  std::string restore;  // the whole screen back, the cursor on the bottom row
  std::uint16_t image_rows = 0;
  std::uint16_t session_rows = 0;
};

// A PNG, JPEG or BMP file's pixels as RGBA, by the extension of its name.
common::Result<RgbaImage> decode_image_file(const std::string& path);
common::Result<RgbaImage> decode_png(std::string_view bytes);
common::Result<RgbaImage> decode_bmp(std::string_view bytes);

// None when the terminal is smaller than 10 rows or 30 columns.
common::Result<std::optional<GraphicsHeader>> render_graphics_image(
    const launch_plan::GraphicsConfig& config, std::uint16_t rows, std::uint16_t cols);

// The bytes that wipe an old picture and give the whole screen back.
std::string clear_graphics_sequence(std::uint16_t rows);

// After a resize: writes a fresh header (or the clear sequence) with `write`, and hands a failed
// render's message to `failed`; the rows the session's terminal gets.
template <class Write, class Failed>
std::uint16_t redraw_after_resize(const launch_plan::GraphicsConfig& config, std::uint16_t rows,
                                  std::uint16_t cols, Write&& write, Failed&& failed) {
  auto header = render_graphics_image(config, rows, cols);
  if (header && *header) {
    write((*header)->setup);
    return (*header)->session_rows;
  }
  if (!header) failed(header.error().message());
  write(clear_graphics_sequence(rows));
  return rows;
}

}  // namespace dorv::graphics
