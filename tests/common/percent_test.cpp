#include "common/percent.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Percent, ComponentKeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/é", "a%20b%2F%C3%A9"},
      {"x?y=1&z#", "x%3Fy%3D1%26z%23"},
      {"100%", "100%25"},
      {"+*!'()", "%2B%2A%21%27%28%29"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::percent::encode_component(c.in), c.out) << c.in;
    EXPECT_EQ(common::percent::decode(common::percent::encode_component(c.in)), c.in) << c.in;
  }
}

TEST(Percent, FormEncodingWritesASpaceAsPlusUnlessKept) {
  EXPECT_EQ(common::percent::encode("a b+c~", common::percent::unreserved, true), "a+b%2Bc~");
  EXPECT_EQ(common::percent::encode("a b", [](unsigned char c) { return c == ' ' || c == 'a'; },
                                    true),
            "a b");
  EXPECT_EQ(common::percent::decode("a+b%2Bc", true), "a b+c");
}

TEST(Percent, DecodeLeavesWhatIsNoEscapeAsItIs) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"%41%6a", "Aj"}, {"%", "%"},   {"%4", "%4"},     {"%G1", "%G1"},
      {"%%41", "%A"},   {"a+b", "a+b"}, {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(common::percent::decode(c.in), c.out) << c.in;
}

}  // namespace
