#include <gtest/gtest.h>

#include <cstdio>

#include "test_support/command_output.hpp"
#include "test_support/temp_dir.hpp"
#include "ui/toast/raster/raster.hpp"

namespace tr = dorv::toast::raster;
namespace fs = std::filesystem;

namespace {
std::uint8_t alpha(const tr::RgbaCanvas& c, std::uint32_t x, std::uint32_t y) {
  return c.pixels[(static_cast<std::size_t>(y) * c.width + x) * 4 + 3];
}
}  // namespace

TEST(ToastRaster, Layouts) {
  const std::string ten(10, 'x'), hundred(100, 'x');
  EXPECT_EQ(tr::toast_layout(ten, 80), (tr::CardLayout{true, 16, 2}));
  EXPECT_EQ(tr::toast_layout(hundred, 80), (tr::CardLayout{true, 72, 2}));
  EXPECT_EQ(tr::toast_layout(hundred, 60), (tr::CardLayout{true, 58, 2}));
  EXPECT_FALSE(tr::toast_layout(ten, 17).visible);
  EXPECT_EQ(tr::toast_layout(ten, 18), (tr::CardLayout{true, 16, 2}));
  EXPECT_EQ(
      tr::toast_layout("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 80)
          .cols,
      17);
  EXPECT_EQ(tr::cpu_panel_layout(ten, 21), (tr::CardLayout{false, 19, 2}));
  EXPECT_EQ(tr::cpu_panel_layout(ten, 22), (tr::CardLayout{true, 20, 2}));
}

TEST(ToastRaster, CardsPanelsAndTheGear) {
  const auto c = tr::draw_toast("hi", 0, 16, 2);
  ASSERT_EQ(c.width, 320u);
  ASSERT_EQ(c.height, 80u);
  EXPECT_EQ(alpha(c, 0, 0), 0);
  EXPECT_EQ(alpha(c, 319, 79), 0);
  EXPECT_EQ(alpha(c, 200, 12), 214);  // interior, away from text, bar and outline
  for (auto [e, a] : {std::pair{0, 0}, {50, 107}, {90, 193}, {100, 214}, {200, 214}})
    EXPECT_EQ(alpha(tr::draw_cpu_panel("cpu", 1, 20, 2, static_cast<std::uint8_t>(e)), 200, 12), a)
        << e;
  auto gear = tr::render_gear_png();
  ASSERT_TRUE(gear);
  EXPECT_TRUE(gear->starts_with("\x89PNG"));
}

TEST(ToastRaster, FitTextEndsInAnEllipsisWithinTheRoom) {
  if (!tr::font_loaded()) GTEST_SKIP() << "FreeType or DejaVu Sans Mono is not installed";
  // DejaVu Sans Mono: every glyph advances the same width.
  const float px = 32;
  const auto one = tr::fit_text("abcdefghij", px, 1e6f);
  EXPECT_EQ(one, "abcdefghij");
  const auto cut = tr::fit_text("abcdefghij", px, 5 * 19.5f);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_LT(cut.size(), 10u + 3);
  EXPECT_EQ(tr::fit_text("abc", px, 1), "\u2026");
  EXPECT_EQ(tr::fit_text("", px, -1), "\u2026");
  EXPECT_EQ(tr::fit_text("", px, 0), "");
}

TEST(ToastRaster, ToastPngMatchesTheReferenceImage) {
  if (!tr::font_loaded()) GTEST_SKIP() << "FreeType or DejaVu Sans Mono is not installed";
  auto png = tr::render_toast_png("build finished", 1, 20, 2);
  ASSERT_TRUE(png);
  dorv::test::TempDir dir("dorv-raster");
  const auto got = dir.path() / "toast.png";
  dorv::test::write_file(got, *png);
  // Kept in the build tree to look at.
  fs::copy_file(got, fs::path(DORV_TEST_BINARY_DIR) / "toast_raster_sample.png",
                fs::copy_options::overwrite_existing);
  const fs::path ref =
      fs::path(DORV_TEST_SOURCE_DIR) / "tests/ui/raster/reference/toast_warn_build_finished.png";
  // An independent reader: both files inflated, pixels compared with a small tolerance (font
  // rasteriser versions may differ by a few levels at glyph edges).
  const std::string py =
      "import sys,zlib,struct\n"
      "def px(f):\n"
      " d=open(f,'rb').read();p=8;z=b''\n"
      " while p<len(d):\n"
      "  n,=struct.unpack('>I',d[p:p+4]);t=d[p+4:p+8]\n"
      "  if t==b'IHDR': w,h=struct.unpack('>II',d[p+8:p+16])\n"
      "  if t==b'IDAT': z+=d[p+8:p+8+n]\n"
      "  p+=12+n\n"
      " r=zlib.decompress(z);row=w*4+1\n"
      " assert all(r[y*row]==0 for y in range(h))\n"
      " return w,h,b''.join(r[y*row+1:(y+1)*row] for y in range(h))\n"
      "a=px(sys.argv[1]);b=px(sys.argv[2])\n"
      "assert a[:2]==b[:2],(a[:2],b[:2])\n"
      "diff=[abs(x-y) for x,y in zip(a[2],b[2])]\n"
      "print('max',max(diff),'off',sum(1 for v in diff if v>24))\n";
  dorv::test::write_file(dir.path() / "cmp.py", py);
  const auto out =
      dorv::test::command_output("python3 " + (dir.path() / "cmp.py").string() + " " + got.string() + " " + ref.string());
  int max = 999, off = 999;
  ASSERT_EQ(std::sscanf(out.c_str(), "max %d off %d", &max, &off), 2) << out;
  EXPECT_LE(off, 40) << out;  // of 25600 pixels x 4 channels
}
