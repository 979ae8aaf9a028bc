#include <gtest/gtest.h>

#include <string>

#include "ui/toast/shadow_input/shadow.hpp"

namespace sh = dorv::toast::shadow_input;

namespace {

struct Fed {
  sh::ShadowScreen screen{24, 80};
  sh::ShadowInput input;
  Fed& operator<<(std::string_view bytes) {
    sh::feed_shadow(input, screen, bytes);
    return *this;
  }
  std::string row_text(std::uint16_t row, std::uint16_t n) {
    std::string out;
    for (std::uint16_t c = 0; c < n; ++c) {
      auto cell = screen.cell(row, c);
      out += cell.text.empty() ? (cell.continuation ? "" : " ") : cell.text;
    }
    return out;
  }
};

}  // namespace

TEST(ShadowScreen, ASequenceSplitAcrossChunksWaitsForItsEnd) {
  Fed f;
  f << "ab\x1b[3";
  EXPECT_EQ(f.input.pending, "\x1b[3");
  EXPECT_EQ(f.screen.cursor_col(), 2);
  f << "C";
  EXPECT_TRUE(f.input.pending.empty());
  EXPECT_EQ(f.screen.cursor_col(), 5);
  f << "\x1b";
  EXPECT_EQ(f.input.pending, "\x1b");
  f << "[";
  EXPECT_EQ(f.input.pending, "\x1b[");
  f << "1G";
  EXPECT_EQ(f.screen.cursor_col(), 0);
}

TEST(ShadowScreen, CursorMovementsTheEmulationLacksAreRewritten) {
  struct Case {
    std::string setup, seq;
    std::uint16_t row, col;
  };
  const Case cases[] = {
      {"", "\x1b[5`", 0, 4},
      {"xyz", "\x1b[`", 0, 0},
      {"xyz", "\x1b[0`", 0, 0},
      {"", "\x1b[3a", 0, 3},
      {"", "\x1b[2e", 2, 0},
      {"\x1b[1;11H", "\x1b[I", 0, 16},  // from 0-based column 10
      {"\x1b[1;11H", "\x1b[Z", 0, 8},
      {"\x1b[1;9H", "\x1b[Z", 0, 0},      // from 0-based column 8
      {"\x1b[1;11H", "\x1b[99I", 0, 79},  // never past the last column
      {"", "\x1b[3;7f", 2, 6},
      {"", "\x1b[+4`", 0, 3},
      {"", "\x1b[99999`", 0, 0},  // too large counts as 1
  };
  for (const auto& c : cases) {
    Fed f;
    f << c.setup << c.seq;
    EXPECT_EQ(f.screen.cursor_row(), c.row) << testing::PrintToString(c.seq);
    EXPECT_EQ(f.screen.cursor_col(), c.col) << testing::PrintToString(c.seq);
  }
}

TEST(ShadowScreen, RepeatCopiesTheCharacterLeftOfTheCursor) {
  Fed f;
  f << "A\x1b[3b";
  EXPECT_EQ(f.row_text(0, 5), "AAAA ");
  Fed wide;
  wide << "\xe6\x97\xa5\x1b[2b";  // a wide character, repeated from its first half
  EXPECT_EQ(wide.row_text(0, 6), "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5");
  Fed at_start;
  at_start << "\x1b[5b";
  EXPECT_EQ(at_start.row_text(0, 3), "   ");
}

TEST(ShadowScreen, PrivateAndIntermediateSequencesReachTheEmulationUnchanged) {
  Fed f;
  f << "A\x1b[?3b\x1b[2 a";
  EXPECT_EQ(f.row_text(0, 3), "A  ");
  EXPECT_EQ(f.screen.cursor_col(), 1);
  f << "\x1b[?1049h";
  EXPECT_TRUE(f.screen.alt_screen());
  f << "\x1b[?25l";
  EXPECT_FALSE(f.screen.cursor_visible());
}

TEST(ShadowScreen, MouseReportingFollowsTheAgentsModes) {
  Fed f;
  EXPECT_EQ(f.screen.mouse_mode(), sh::MouseMode::none);
  f << "\x1b[?1003;1006h";
  EXPECT_EQ(f.screen.mouse_mode(), sh::MouseMode::any_motion);
  EXPECT_EQ(f.screen.mouse_encoding(), sh::MouseEncoding::sgr);
  f << "\x1b[?1000l";  // another mode's reset leaves the current one
  EXPECT_EQ(f.screen.mouse_mode(), sh::MouseMode::any_motion);
  f << "\x1b[?1003l";
  EXPECT_EQ(f.screen.mouse_mode(), sh::MouseMode::none);
  f << "\x1b[?1000h\x1b"
    << "c";
  EXPECT_EQ(f.screen.mouse_mode(), sh::MouseMode::none);
  EXPECT_EQ(f.screen.mouse_encoding(), sh::MouseEncoding::plain);
}

TEST(ShadowScreen, ASequenceThatNeverEndsIsNotHeldWithoutBound) {
  Fed f;
  f << "\x1b[";
  for (int i = 0; i < 100; ++i) f << std::string(100, '1');
  EXPECT_LT(f.input.pending.size(), 64u);
}

TEST(ShadowScreen, PenIsTheAgentsCurrentAttributes) {
  Fed f;
  EXPECT_EQ(f.screen.pen(), "\x1b[m");
  f << "\x1b[1;31;48;5;200m";
  EXPECT_EQ(f.screen.pen(), "\x1b[m\x1b[1;31;48;5;200m");
  f << "\x1b[0;38;2;1;2;3m";
  EXPECT_EQ(f.screen.pen(), "\x1b[m\x1b[38;2;1;2;3m");
}

TEST(ShadowScreen, RepaintRedrawsTheCellsAsTheAgentLeftThem) {
  Fed f;
  f << "hello \x1b[31mred\x1b[0m";
  const auto bytes = sh::repaint_rect(f.screen, {0, 4, 5, 1});
  EXPECT_EQ(bytes, "\x1b[1;5H\x1b[0m\x1b[5X\x1b[mo \x1b[m\x1b[31mred\x1b[0m");
  // Replayed onto a blank screen, the rectangle reads as on the agent's.
  sh::ShadowScreen other(24, 80);
  other.write(bytes);
  std::string seen;
  for (std::uint16_t c = 4; c < 9; ++c)
    seen += other.cell(0, c).text.empty() ? " " : other.cell(0, c).text;
  EXPECT_EQ(seen, "o red");
}

TEST(ShadowScreen, RepaintTakesWholeWideCharacters) {
  Fed f;
  f << "\xe6\x97\xa5\xe6\x9c\xac";  // two wide characters over columns 0-3
  // Left edge on the second half of the first; right edge on the first half of the second.
  const auto bytes = sh::repaint_rect(f.screen, {0, 1, 2, 1});
  EXPECT_EQ(bytes.rfind("\x1b[1;1H", 0), 0u) << testing::PrintToString(bytes);
  EXPECT_NE(bytes.find("\x1b[4X"), std::string::npos) << testing::PrintToString(bytes);
  EXPECT_NE(bytes.find("\xe6\x97\xa5\xe6\x9c\xac"), std::string::npos);
  // Rows past the screen are skipped.
  EXPECT_EQ(sh::repaint_rect(f.screen, {30, 0, 5, 2}), "\x1b[0m");
}
