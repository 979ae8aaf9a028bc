#include "core/unicode_class.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace dorv::unicode_class;

TEST(CellWidth, CountsTheCellsATerminalGivesEachCharacter) {
  struct Case {
    std::string text;
    std::size_t chars, cells;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"e\xcc\x81", 2, 1},                 // e + combining acute: the mark takes no cell
      {"\xe6\xbc\xa2\xe5\xad\x97", 2, 4},  // two wide ideographs
      {"a\xff"
       "b",
       3, 3},              // a byte that is not UTF-8 is one character of one cell
      {"\xe2\x82", 2, 2},  // a cut sequence: its bytes count one each
  };
  for (const auto& c : cases) {
    const auto chars = cell_chars(c.text);
    EXPECT_EQ(chars.size(), c.chars) << c.text;
    EXPECT_EQ(cell_width(c.text), c.cells) << c.text;
    std::string joined;
    for (const auto& ch : chars) joined += ch.bytes;
    EXPECT_EQ(joined, c.text) << "the characters cover the text exactly";
  }
}

TEST(UnicodeClass, LettersAndDigitsOfAnyScript) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'\u00e9'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U' '));
}
