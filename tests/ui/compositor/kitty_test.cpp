#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"
#include "ui/toast/compositor/kitty.hpp"

namespace tc = dorv::toast::compositor;

namespace {
std::string golden(const char* name) {
  return dorv::test::slurp(std::filesystem::path(DORV_TEST_SOURCE_DIR) /
                           "tests/ui/compositor/golden" / name);
}
std::string data(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i % 251);
  return out;
}
}  // namespace

TEST(KittyGraphics, TransmissionsMatchTheGoldenBytes) {
  // 3072 bytes are 4096 base64 characters: one chunk, m=0.
  EXPECT_EQ(tc::kitty_transmit_png(7, data(3072)), golden("kitty_transmit_3072.golden"));
  // 4100 characters: 4096 with m=1, then 4 under a header without a, f, t or i.
  const auto two = tc::kitty_transmit_png(0x444F0001, data(3075));
  EXPECT_EQ(two, golden("kitty_transmit_3075.golden"));
  EXPECT_NE(two.find("\x1b\\\x1b_Gq=2,m=0;"), std::string::npos);
  EXPECT_EQ(tc::kitty_transmit_png(7, ""), golden("kitty_transmit_empty.golden"));
  EXPECT_EQ(tc::kitty_transmit_png(7, ""), "\x1b_Ga=t,f=100,t=d,i=7,q=2,m=0;\x1b\\");
}

TEST(KittyGraphics, PlacementAndDeletes) {
  EXPECT_EQ(tc::kitty_place_image(7, 1, 16, 2) + tc::kitty_delete_image(7) +
                tc::kitty_delete_placement(7, 3),
            golden("kitty_commands.golden"));
}
