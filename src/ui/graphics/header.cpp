/*
 * Decodes picture files to RGBA and builds the escape sequences that hold a picture above a
 * scrolling session. render_graphics_image drives it: it derives a pixel box from the terminal
 * size, gets the configured or built-in picture fitted to that box, encodes it as Sixel and wraps
 * it in the setup and restore sequences. decode_image_file reads the file and picks the decoder by
 * extension. Failures travel back as error results, while a terminal that is too small gives an
 * empty optional instead.
 */
#include "ui/graphics/header.hpp"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/read_file.hpp"

namespace dorv::graphics {
namespace {

// Bounds of what a header picture may be decoded to: a hostile file cannot ask for gigabytes.
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::uint64_t kMaxPixels = 40'000'000;

// The side limits are tested before the product, so w * h is at most 16384 x 16384 and cannot
// overflow. 10000x4000 is exactly 40,000,000 and passes; 8000x5001 does not.
bool dimensions_ok(std::uint64_t w, std::uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

// Walks from the last byte to the first, so 36 04 00 00 gives 0x436 = 1078. The caller must have
// checked that at + n lies within the data.
std::uint32_t le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

common::Result<RgbaImage> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return common::fail(std::string(image.message));
  // Only the header has been read here, so an oversized picture is refused before its pixel buffer
  // is allocated. The early return has to free what libpng holds.
  if (!dimensions_ok(image.width, image.height)) {
    png_image_free(&image);
    return common::fail(
        fmt::format("picture of {}x{} pixels is too large", image.width, image.height));
  }
  // Must be set before PNG_IMAGE_SIZE, which computes from it; libpng then converts other colour
  // types to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, {}};
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return common::fail(msg);
  }
  return out;
}

common::Result<RgbaImage> decode_bmp(std::string_view b) {
  // 54 bytes are the 14-byte file header plus the 40-byte info header, which covers every fixed
  // field read below.
  if (b.size() < 54 || b.substr(0, 2) != "BM") return common::fail("not a BMP file");
  const std::uint32_t offset = le(b, 10, 4);
  const std::uint32_t info = le(b, 14, 4);
  if (info < 40) return common::fail("unsupported BMP header");
  const auto width = static_cast<std::int32_t>(le(b, 18, 4));
  const auto height_raw = static_cast<std::int32_t>(le(b, 22, 4));
  const std::uint32_t bpp = le(b, 28, 2);
  const std::uint32_t compression = le(b, 30, 4);
  if (compression != 0) return common::fail("compressed BMP files are not supported");
  if (bpp != 24 && bpp != 32)
    return common::fail(fmt::format("{}-bit BMP files are not supported", bpp));
  const bool top_down = height_raw < 0;
  // Widened before the sign flips, since the lowest 32-bit value has no positive counterpart in 32
  // bits.
  const std::uint64_t h = top_down ? -static_cast<std::int64_t>(height_raw) : height_raw;
  if (width <= 0 || !dimensions_ok(static_cast<std::uint64_t>(width), h))
    return common::fail("BMP dimensions out of range");
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  // BMP rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits take 9 bytes and are stored
  // in 12.
  const std::uint64_t stride = (w * (bpp / 8) + 3) / 4 * 4;
  // The first test keeps the subtraction from wrapping. The stride is at least 4 because the width
  // is positive, so the division is defined.
  if (offset > b.size() || (b.size() - offset) / stride < h)
    return common::fail("BMP pixel data is truncated");
  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  out.pixels.resize(w * h * 4);
  for (std::uint64_t y = 0; y < h; ++y) {
    // A positive height means the bottom row is stored first, so output row 0 comes from file row
    // h - 1.
    const std::uint64_t src_row = top_down ? y : h - 1 - y;
    const auto* src = reinterpret_cast<const unsigned char*>(b.data()) + offset + src_row * stride;
    auto* dst = &out.pixels[y * w * 4];
    for (std::uint64_t x = 0; x < w; ++x) {
      const auto* p = src + x * (bpp / 8);
      // BMP stores blue, green, red, hence the reversed indices.
      dst[x * 4 + 0] = p[2];
      dst[x * 4 + 1] = p[1];
      dst[x * 4 + 2] = p[0];
      dst[x * 4 + 3] = 255;  // BI_RGB keeps no alpha
    }
  }
  return out;
}

common::Result<RgbaImage> decode_image_file(const std::string& path) {
  auto read = common::read_file(path, kMaxFileBytes);
  if (!read && read.error().code == EFBIG)
    return common::fail("failed to decode graphics image: file is larger than 64 MiB");
  if (!read)
    return common::fail("failed to open graphics image: " +
                        (read.error().text.empty() ? std::string(std::strerror(read.error().code))
                                                   : read.error().text));
  const std::string& bytes = *read;
  // A name without a dot gets an empty extension and ends as an unsupported format; lowering makes
  // "A.PNG" match.
  const auto dot = path.rfind('.');
  const auto ext =
      dot == std::string::npos ? std::string() : common::ascii::lower(path.substr(dot + 1));
  common::Result<RgbaImage> img = common::fail("unsupported image format");
  if (ext == "png")
    img = decode_png(bytes);
  else if (ext == "jpg" || ext == "jpeg")
    img = decode_jpeg(bytes);
  else if (ext == "bmp")
    img = decode_bmp(bytes);
  if (!img) return common::fail("failed to decode graphics image: " + img.error().message());
  if (!dimensions_ok(img->width, img->height))
    return common::fail("failed to decode graphics image: picture is too large");
  return img;
}

std::string clear_graphics_sequence(std::uint16_t rows) {
  // Origin mode goes off and the scroll region is reset first, so that the home and clear steps
  // cover the whole screen. The maximum keeps the row valid when rows is 0.
  return fmt::format("\x1b[?6l\x1b[r\x1b[H\x1b[J\x1b[{};1H", std::max<std::uint16_t>(rows, 1));
}

common::Result<std::optional<GraphicsHeader>> render_graphics_image(
    const launch_plan::GraphicsConfig& config, std::uint16_t rows, std::uint16_t cols) {
  // The row limit also keeps rows - 8 at 2 or more in the sums below.
  if (rows < 10 || cols < 30) return std::optional<GraphicsHeader>{};
  // With 80 columns and 24 rows the box is min(640, 520) = 520 wide and 12 * min(16, 6) = 72 high.
  const std::uint32_t box_w = std::min<std::uint32_t>(8u * cols, 520);
  const std::uint32_t box_h = 12u * std::min<std::uint32_t>(rows - 8u, 6);
  const RgbaImage picture =
      config.image_path ? fit_into(DORV_TRY(decode_image_file(*config.image_path)), box_w, box_h)
                        : DORV_TRY(decode_demo_image(box_w, box_h));
  // Counts 12 pixels to a row and rounds up: 61 pixels need (61 + 11) / 12 = 6 rows.
  std::uint32_t image_rows = picture.height == 0 ? 1 : (picture.height + 11) / 12;
  image_rows = std::max<std::uint32_t>(1, std::min<std::uint32_t>(image_rows, rows - 8u));
  const std::string sixel = DORV_TRY(encode_sixel(picture));
  // The first row below the picture, counted from 1: with 24 rows and a 6-row picture the region
  // runs from 7 to 24 and session_rows is 18.
  const std::uint32_t n = image_rows + 1;
  GraphicsHeader h;
  h.image_rows = static_cast<std::uint16_t>(image_rows);
  h.session_rows = static_cast<std::uint16_t>(rows - image_rows);
  h.setup = "\x1b[?6l\x1b[r\x1b[H\x1b[J" + sixel +
            fmt::format("\x1b[{};1H\x1b[{};{}r\x1b[?6h\x1b[{};1H", n, n, rows, n);
  h.restore = fmt::format("\x1b[?6l\x1b[r\x1b[{};1H", std::max<std::uint16_t>(rows, 1));
  return std::optional<GraphicsHeader>{std::move(h)};
}

}  // namespace dorv::graphics
