#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"
#include "ui/graphics/header.hpp"
#include "ui/graphics/png_write.hpp"

namespace g = dorv::graphics;

namespace {

// An uncompressed 24-bit BMP, bottom-up, of one colour.
std::string bmp(std::uint32_t w, std::uint32_t h, std::size_t cut = 0) {
  const std::uint32_t stride = (w * 3 + 3) / 4 * 4;
  std::string b(54 + std::size_t{stride} * h, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, static_cast<std::uint32_t>(b.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, w, 4);
  put(22, h, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t at = 54 + std::size_t{y} * stride + x * 3;
      b[at] = 10;      // blue
      b[at + 1] = 20;  // green
      b[at + 2] = 30;  // red
    }
  b.resize(b.size() - cut);
  return b;
}

dorv::launch_plan::GraphicsConfig with_image(std::optional<std::string> path) {
  dorv::launch_plan::GraphicsConfig c;
  c.image_path = std::move(path);
  return c;
}

}  // namespace

TEST(GraphicsHeader, SmallTerminalsGetNoHeader) {
  EXPECT_FALSE(*g::render_graphics_image(with_image(std::nullopt), 9, 80));
  EXPECT_FALSE(*g::render_graphics_image(with_image(std::nullopt), 40, 29));
  auto h = g::render_graphics_image(with_image(std::nullopt), 10, 30);
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().message());
  // The box is 240 x 24: the square picture becomes 24 x 24, two rows.
  EXPECT_EQ((*h)->image_rows, 2);
  EXPECT_EQ((*h)->session_rows, 8);
}

TEST(GraphicsHeader, TheBuiltInPictureOnAnEightyByFortyTerminal) {
  auto h = g::render_graphics_image(with_image(std::nullopt), 40, 80);
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().message());
  EXPECT_EQ((*h)->image_rows, 6);
  EXPECT_EQ((*h)->session_rows, 34);
  EXPECT_EQ((*h)->setup.rfind("\x1b[?6l\x1b[r\x1b[H\x1b[J\x1bP", 0), 0u);
  EXPECT_TRUE((*h)->setup.ends_with("\x1b[7;1H\x1b[7;40r\x1b[?6h\x1b[7;1H"));
  EXPECT_EQ((*h)->restore, "\x1b[?6l\x1b[r\x1b[40;1H");
}

TEST(GraphicsHeader, AWideFileIsFittedToTheBox) {
  dorv::test::TempDir dir;
  const auto path = (dir.path() / "wide.BMP").string();
  std::ofstream(path, std::ios::binary) << bmp(1000, 100);
  auto h = g::render_graphics_image(with_image(path), 30, 120);
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().message());
  EXPECT_EQ((*h)->image_rows, 5);  // 520 x 52 pixels
  // The same picture as a PNG decodes to the same pixels.
  auto raw = g::decode_bmp(bmp(3, 2));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->pixels[0], 30);
  EXPECT_EQ(raw->pixels[3], 255);
  auto png = g::encode_png_rgba(
      raw->width, raw->height,
      std::string_view(reinterpret_cast<const char*>(raw->pixels.data()), raw->pixels.size()));
  ASSERT_TRUE(png);
  auto back = g::decode_png(*png);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pixels, raw->pixels);
}

TEST(GraphicsHeader, BadFilesFailWithTheirTextAndLeaveTheTerminalWhole) {
  dorv::test::TempDir dir;
  const auto missing = (dir.path() / "none.png").string();
  auto h = g::render_graphics_image(with_image(missing), 40, 80);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "failed to open graphics image: No such file or directory");
  std::string written, traced;
  const auto rows = g::redraw_after_resize(
      with_image(missing), 40, 80, [&](std::string_view b) { written += b; },
      [&](const std::string& t) { traced += t; });
  EXPECT_EQ(rows, 40);
  EXPECT_EQ(written, "\x1b[?6l\x1b[r\x1b[H\x1b[J\x1b[40;1H");
  EXPECT_EQ(traced.rfind("failed to open graphics image", 0), 0u);
  struct Case {
    std::string name, bytes, text;
  };
  const Case cases[] = {
      {"pic.gif", "GIF89a", "failed to decode graphics image: unsupported image format"},
      {"cut.bmp", bmp(4, 4, 10), "failed to decode graphics image: BMP pixel data is truncated"},
      {"huge.bmp", bmp(1, 1).replace(18, 4, std::string("\xff\xff\x00\x00", 4)),
       "failed to decode graphics image: BMP dimensions out of range"},
      {"junk.png", "not a png", "failed to decode graphics image: "},
  };
  for (const auto& c : cases) {
    const auto path = (dir.path() / c.name).string();
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto r = g::render_graphics_image(with_image(path), 40, 80);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
  }
}
