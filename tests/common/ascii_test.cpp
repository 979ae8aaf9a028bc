#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/percent.hpp"

namespace {

TEST(Ascii, CaseFoldsTouchOnlyAsciiLetters) {
  // UTF-8 bytes and punctuation pass through: only A-Z and a-z change.
  const std::string mixed = "Ab-Z_\xC3\x89t\xC3\xA9 [@`{]";
  EXPECT_EQ(common::ascii::lower(mixed), "ab-z_\xC3\x89t\xC3\xA9 [@`{]");
  EXPECT_EQ(common::ascii::upper(mixed), "AB-Z_\xC3\x89T\xC3\xA9 [@`{]");
  EXPECT_TRUE(common::ascii::iequals("Cmd.EXE", "cmd.exe"));
  EXPECT_FALSE(common::ascii::iequals("cmd", "cmd.exe"));
}

TEST(Ascii, HexValueReadsBothCasesAndRefusesTheRest) {
  struct Case {
    char c;
    int value;
  };
  for (const Case k : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'F', 15}, Case{'f', 15},
                       Case{'g', -1}, Case{'G', -1}, Case{'/', -1}, Case{':', -1}, Case{'@', -1},
                       Case{'`', -1}, Case{'\0', -1}, Case{'\xC3', -1}})
    EXPECT_EQ(common::ascii::hex_value(k.c), k.value) << int(k.c);
}

TEST(Percent, EncodesWhatThePartDoesNotKeepInUpperCaseHex) {
  auto unreserved = [](unsigned char c) {
    return common::ascii::is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  };
  EXPECT_EQ(common::percent::encode("", unreserved), "");
  EXPECT_EQ(common::percent::encode("a-b.c_d~9", unreserved), "a-b.c_d~9");
  EXPECT_EQ(common::percent::encode("a b/%?\xC3\xA9", unreserved), "a%20b%2F%25%3F%C3%A9");
  EXPECT_EQ(common::percent::encode(std::string("\0\xFF", 2), unreserved), "%00%FF");
}

TEST(Percent, DecodeReadsTwoHexDigitsAndLeavesEverythingElse) {
  struct Case {
    std::string_view in;
    bool plus_as_space;
    std::string out;
  };
  for (const Case& k : {
           Case{"", false, ""}, Case{"a%20b%2f%2F", false, "a b//"}, Case{"a+b", false, "a+b"},
           Case{"a+b%2B", true, "a b+"}, Case{"%", false, "%"},  // nothing after the sign
           Case{"%4", false, "%4"},                              // one digit only
           Case{"%4g%41", false, "%4gA"},  // not hex: the sign stays, decoding goes on
           Case{"%%41", false, "%A"},      // the second sign starts the escape
           Case{"%+4", false, "%+4"},      // a sign is no hex digit here
           Case{"%00%FF", false, std::string("\0\xFF", 2)},  // bytes as they are
       })
    EXPECT_EQ(common::percent::decode(k.in, k.plus_as_space), k.out) << k.in;
}

}  // namespace
