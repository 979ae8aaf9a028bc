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
