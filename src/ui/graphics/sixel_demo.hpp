#pragma once
// The built-in demonstration picture rendered as Sixel graphics (`dorv --demo-gfx-sixel`).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::graphics {

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, row by row
};

// The picture fitted into width x height (aspect kept, Lanczos-3), as RGBA.
// A JPEG in memory as RGBA; a corrupt image is libjpeg's error text.
common::Result<RgbaImage> decode_jpeg(std::string_view bytes);
common::Result<RgbaImage> decode_demo_image(std::uint32_t width, std::uint32_t height);
// Sixel data of an RGBA picture: at most 48 colour registers cut from the image's own colours,
// no dithering, run-length encoded bands. An error for an empty picture or a pixel buffer that is
// not width x height x 4 bytes.
common::Result<std::string> encode_sixel(const RgbaImage& image);
// The Sixel data, a line feed, the caption and a line feed.
common::Result<std::string> render_sixel_demo(bool size_known, std::uint16_t columns);

// The target box for a console width.
std::pair<std::uint32_t, std::uint32_t> demo_box(bool size_known, std::uint16_t columns);
// The picture fitted into a box, aspect kept, resampled with Lanczos-3 (unchanged when it already
// has the fitted size).
RgbaImage fit_into(const RgbaImage& image, std::uint32_t box_width, std::uint32_t box_height);
// The fitted size of a width x height picture inside a box.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t bw,
                                                 std::uint32_t bh);

// The handler of --demo-gfx-sixel: writes the demo to standard output; the exit code.
int run_sixel_demo();

}  // namespace dorv::graphics
