#include <gtest/gtest.h>

#include "ui/graphics/sixel_demo.hpp"

TEST(SixelDemo, BoxesFittingAndOutput) {
  using dorv::graphics::demo_box;
  using dorv::graphics::fit_size;
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(demo_box(true, 100), (P{800, 450}));
  EXPECT_EQ(demo_box(true, 20), (P{240, 135}));
  EXPECT_EQ(demo_box(true, 200), (P{960, 540}));
  EXPECT_EQ(demo_box(false, 100), (P{640, 360}));
  EXPECT_EQ(demo_box(true, 0), (P{640, 360}));
  EXPECT_EQ(fit_size(2000, 500, 800, 450), (P{800, 200}));  // wider: fitted by width
  EXPECT_EQ(fit_size(500, 1000, 800, 450), (P{225, 450}));  // taller: fitted by height
  auto img = dorv::graphics::decode_demo_image(240, 135);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 240u);
  EXPECT_EQ(img->height, 135u);
  auto text = dorv::graphics::render_sixel_demo(true, 20);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("\x1bPq\"1;1;240;135"));
  EXPECT_TRUE(text->ends_with("\x1b\\\ndorv Sixel demo: hero-dorv\n"));
}

TEST(SixelDemo, CorruptImagesAreErrors) {
  // Not a JPEG at all, and a start of image whose frame header is cut short.
  for (std::string_view bytes :
       {std::string_view("not a jpeg"), std::string_view("\xFF\xD8\xFF\xC0\x00\x11\x08\x00", 8)}) {
    auto img = dorv::graphics::decode_jpeg(bytes);
    ASSERT_FALSE(img);
    EXPECT_FALSE(img.error().message().empty());
  }
}

TEST(SixelEncoding, TinyImageMatchesTheGoldenBytes) {
  // Columns red, green, blue, then red again, 7 rows: two bands, the second one row high.
  dorv::graphics::RgbaImage img{4, 7, {}};
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t px[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
      const auto& p = px[x % 3];
      img.pixels.insert(img.pixels.end(), p, p + 4);
    }
  auto text = dorv::graphics::encode_sixel(img);
  ASSERT_TRUE(text);
  const std::string golden =
      "\x1bPq\"1;1;4;7#0;2;0;0;100#1;2;100;0;0#2;2;0;100;0"
      "#0??~?$#1~??~$#2?~?"
      "?-#0??@?$#1@??@$#2?@?"
      "?-\x1b\\";
  EXPECT_EQ(*text, golden);
  img.pixels.pop_back();
  EXPECT_FALSE(dorv::graphics::encode_sixel(img));
}

TEST(SixelEncoding, AtMost48ColourRegisters) {
  auto img = dorv::graphics::decode_demo_image(240, 135);
  ASSERT_TRUE(img);
  auto text = dorv::graphics::encode_sixel(*img);
  ASSERT_TRUE(text);
  std::size_t registers = 0;
  for (std::size_t at = 0; (at = text->find(";2;", at)) != std::string::npos; ++at) ++registers;
  EXPECT_GT(registers, 8u);
  EXPECT_LE(registers, 48u);
}
