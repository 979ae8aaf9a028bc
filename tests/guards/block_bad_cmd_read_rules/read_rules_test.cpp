#include "guards/block_bad_cmd_read_rules/read_rules.hpp"

#include <gtest/gtest.h>

namespace dorv::block_bad_cmd_read_rules {
namespace {

using Words = std::vector<std::string_view>;

// Words are cut at every Unicode white-space character, ASCII or not, and at nothing else.
TEST(ReadRules, SegmentWordsCutAtUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    Words words;
  };
  const Case cases[] = {
      {"sed -n 1,40p a.rs", {"sed", "-n", "1,40p", "a.rs"}},
      {"  a\tb\nc\vd\fe\rf  ", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\xA0"
       "b",
       {"a", "b"}},  // no-break space
      {"a\xE3\x80\x80"
       "b",
       {"a", "b"}},  // ideographic space
      {"a\xE2\x80\x82"
       "b\xC2\x85"
       "c",
       {"a", "b", "c"}},  // en space, next line
      {"a\x1F"
       "b",
       {"a\x1F"
        "b"}},  // unit separator is no white space
      {"caf\xC3\xA9 x", {"caf\xC3\xA9", "x"}},
      {"a\xC2"
       " b",
       {"a\xC2", "b"}},  // a broken sequence stays in its word
      {"'fn main' x", {"'fn", "main'", "x"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_words(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace dorv::block_bad_cmd_read_rules
