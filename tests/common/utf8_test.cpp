#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using common::utf8::first_invalid;
using common::utf8::lossy;
using common::utf8::valid;

// Ill-formed text with where it breaks and how long the bad sequence is (0 = cut off at the end).
struct Bad {
  std::string text;
  std::size_t at;
  std::size_t len;
};

TEST(Utf8, WellFormedTextIsAccepted) {
  for (std::string s : {std::string(), std::string("plain ascii, longer than eight bytes"),
                        std::string("caf\xC3\xA9"), std::string("\xE2\x82\xAC and \xED\x9F\xBF"),
                        std::string("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(valid(s)) << s;
    EXPECT_FALSE(first_invalid(s)) << s;
    EXPECT_EQ(lossy(s), s);
  }
}

TEST(Utf8, IllFormedTextIsRefusedWithItsPosition) {
  const Bad cases[] = {
      {"\x80", 0, 1},              // stray continuation byte
      {"abcdefgh\xFF", 8, 1},      // bad lead byte after the ASCII fast path
      {"\xC0\x80", 0, 1},          // overlong NUL
      {"\xE0\x80\x80", 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},      // surrogate
      {"\xF0\x80\x80\x80", 0, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, 1},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1},  // lead byte that can never start a sequence
      {"ok\xE2\x82", 2, 0},        // cut off at the end
      {"\xE2\x82x", 0, 2},         // broken after two good bytes
      {"\xF0\x9F\x98y", 0, 3},     // broken after three good bytes
      {"\xC3\xA9\xC3", 2, 0},      // a good sequence, then a truncated one
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(valid(c.text)) << testing::PrintToString(c.text);
    auto bad = first_invalid(c.text);
    ASSERT_TRUE(bad) << testing::PrintToString(c.text);
    EXPECT_EQ(bad->valid_up_to, c.at) << testing::PrintToString(c.text);
    EXPECT_EQ(bad->length, c.len) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, LossyReplacesEachBadByteAndKeepsTheRest) {
  EXPECT_EQ(lossy("a\xFF"
                  "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy("\xED\xA0\x80\xC3\xA9"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
}

TEST(Utf8, DecodeReturnsCodePointsAndStopsAtBadBytes) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80";
  std::size_t i = 0;
  EXPECT_EQ(common::utf8::decode(s, i), U'a');
  EXPECT_EQ(common::utf8::decode(s, i), U'\u00E9');
  EXPECT_EQ(common::utf8::decode(s, i), U'\u20AC');
  EXPECT_EQ(common::utf8::decode(s, i), U'\U0001F600');
  EXPECT_EQ(i, 10u);
  EXPECT_FALSE(common::utf8::decode(s, i));
  EXPECT_EQ(i, 10u);
  // Encoding the same code points gives the same bytes back.
  std::string back;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) common::utf8::append(back, cp);
  EXPECT_EQ(back, s.substr(0, 10));
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnlyWhenWellFormed) {
  using common::utf8::trim_white_space;
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n", ""},
      {"\xC2\xA0 a b\xE3\x80\x80", "a b"},             // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xAF", "x"},  // U+200A, U+2028, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // ZERO WIDTH SPACE is not white space
      {"\xE2\x40\x80x", "\xE2\x40\x80x"},              // bad continuation byte: never a space
      {"x\x80\xA0", "x\x80\xA0"},                      // a stray tail byte is not half a space
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(trim_white_space(in), out) << testing::PrintToString(in);
}

}  // namespace

namespace {

TEST(Utf8, BoundaryBeforeNeverSplitsACharacter) {
  using common::utf8::boundary_before;
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  struct Case {
    std::size_t at;
    std::size_t cut;
  };
  for (const Case k : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 3}, Case{5, 3},
                       Case{6, 6}, Case{9, 6}, Case{10, 10}, Case{11, 11}, Case{99, 11}})
    EXPECT_EQ(boundary_before(s, k.at), k.cut) << k.at;
  // Stray continuation bytes at the start back the cut to 0, never below.
  EXPECT_EQ(boundary_before("\x80\x80x", 1), 0u);
  EXPECT_EQ(boundary_before("", 5), 0u);
}

}  // namespace
