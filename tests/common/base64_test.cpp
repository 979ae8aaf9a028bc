#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace {

using common::base64::Alphabet;
using common::base64::encode;
using common::base64::Padding;

TEST(Base64, TheTestVectorsInBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string_view in, padded, bare;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.padded) << c.in;
    EXPECT_EQ(encode(c.in, Alphabet::standard, Padding::without), c.bare) << c.in;
  }
  const std::string high("\xfb\xff\xbf", 3);
  EXPECT_EQ(encode(high), "+/+/");
  EXPECT_EQ(encode(high, Alphabet::url), "-_-_");
  EXPECT_EQ(common::base64::url_unpadded(std::string("\xff\xee", 2)), "_-4");
}

}  // namespace
