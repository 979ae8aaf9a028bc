/*
 * Runs output through one filter state and checks that window-title sequences vanish while links,
 * colours and text pass byte for byte.
 */
#include <gtest/gtest.h>

#include "runner/session/title_filter.hpp"

TEST(TitleFilter, TitlesGoEverythingElseStays) {
  // A title is 0 or 2 followed by a semicolon, so "0" cut from "1;x" must be held until the 1
  // rules it out.
  struct Case {
    std::vector<std::string_view> chunks;
    std::string want;
  } cases[] = {
      {{"a\x1b]0;title\x07"
        "b"},
       "ab"},
      {{"x\x1b]2;ti", "tle\x1b\\", "y"}, "xy"},
      {{"\x1b]8;;http://e\x1b\\link\x1b]8;;\x1b\\"}, "\x1b]8;;http://e\x1b\\link\x1b]8;;\x1b\\"},
      {{"\x1b[1mbold\x1b[0m"}, "\x1b[1mbold\x1b[0m"},
      {{"\x1b]0", "1;x\x07"}, "\x1b]01;x\x07"},
      {{"\x1b", "]", "2", ";t\x07", "z"}, "z"},
      {{"\x1b\x1b[A"}, "\x1b\x1b[A"},
  };
  for (const auto& c : cases) {
    dorv::session::TitleFilterState st;
    std::string out;
    for (auto ch : c.chunks) out += dorv::session::filter_title_sequences(st, ch);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.chunks);
  }
}
